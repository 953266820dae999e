// The stop of the tree below a child subreaper, as `qvl run`'s keeper runs
// it. Each case runs in a forked process of its own, made a subreaper, which
// builds its tree, stops it and writes back what it saw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "platform/process_tree.hpp"

namespace qvl::platform {
namespace {

// Runs `body(report)` in a forked child subreaper; returns the text it
// returns. `report` is the descriptor that text goes back through (the
// body may move it).
template <typename F>
std::string in_subreaper(F body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int report = ends[1];
        const std::string said = body(report);
        for (std::size_t done = 0; done < said.size();) {
            const ssize_t n = ::write(report, said.data() + done, said.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(ends[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

void tell_pid(int out) {
    const pid_t self = ::getpid();
    if (::write(out, &self, sizeof self) != sizeof self) ::_exit(1);
}

// Forks a chain of `n` processes, each the parent of the next, each waiting
// for good once it has written its pid to `out`.
pid_t chain(int n, int out) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (n > 1) chain(n - 1, out);
    tell_pid(out);
    wait_forever();
}

// Forks a process that writes its pid to `out`, starts a thread and ends
// its main thread, the other running on (the thread's own exit call:
// pthread_exit would unwind through the test framework's frames).
pid_t main_thread_ends(int out) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    pthread_t t;
    if (::pthread_create(&t, nullptr, [](void*) -> void* { wait_forever(); }, nullptr) != 0) ::_exit(1);
    tell_pid(out);
    for (;;) ::syscall(SYS_exit, 0);
}

std::vector<pid_t> read_pids(int in, int n) {
    std::vector<pid_t> pids(static_cast<std::size_t>(n));
    for (auto& p : pids) {
        if (::read(in, &p, sizeof p) != sizeof p) return {};
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// Until /proc shows the main thread of one of `pids` ended (a zombie's state).
bool main_thread_ended(const std::vector<pid_t>& pids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::none_of(pids.begin(), pids.end(), [](pid_t p) { return state_of(p) == 'Z'; })) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int alive(const std::vector<pid_t>& pids) {
    return static_cast<int>(std::count_if(pids.begin(), pids.end(), [](pid_t p) { return ::kill(p, 0) == 0; }));
}

void kill_and_reap(const std::vector<pid_t>& pids) {
    for (const pid_t p : pids) ::kill(p, SIGKILL);
    while (::waitpid(-1, nullptr, __WALL) > 0 || errno == EINTR) {
    }
}

// Every process is named, the one whose main thread has ended among them,
// by a stop that cannot signal them (another user's), however deep, with no
// more than kStopDescriptors free descriptors.
TEST(StopTree, WhatItMayNotSignalIsCountedAndNamedWithinItsDescriptors) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    const std::string said = in_subreaper([](int& report) -> std::string {
        int ends[2];
        if (::pipe(ends) != 0) return "no pipe";
        const pid_t program = ::fork();
        if (program == 0) {
            for (int i = 0; i < 3; ++i) chain(4, ends[1]);
            main_thread_ends(ends[1]);
            tell_pid(ends[1]);
            wait_forever();
        }
        const std::vector<pid_t> tree = read_pids(ends[0], 3 * 4 + 2);
        if (tree.empty()) return "no tree";
        if (!main_thread_ended(tree)) return "no main thread ended";
        // Another user, with root kept as the saved id to clean up after.
        if (::setresuid(65534, 65534, 0) != 0) return "no setresuid";
        if (::dup2(report, 3) != 3) return "no dup2";
        report = 3;
        ::syscall(SYS_close_range, 4, ~0u, 0);
        const rlimit files{3 + 1 + kStopDescriptors, 3 + 1 + kStopDescriptors};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return "no setrlimit";

        pid_t left[64];
        Watched watched{program};
        const int still = stop_descendants(100, 5000, watched, left, 64);
        std::vector<pid_t> named(left, left + std::max(0, std::min(still, 64)));
        std::sort(named.begin(), named.end());
        std::ostringstream out;
        out << "still " << still << (named == tree ? ", all named" : ", not all named");
        ::setresuid(-1, 0, -1);
        kill_and_reap(tree);
        return out.str();
    });
    EXPECT_EQ(said, "still 14, all named");
}

// Where this process is not in /proc (one of a pid namespace it is not in),
// no number read there is signalled: its own child, the program, is killed
// by the pid it knows, and the rest is left, unseen.
TEST(StopTree, AProcOfAnotherNamespaceSignalsNothingByNumber) {
    if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
    const std::string said = in_subreaper([](int&) -> std::string {
        const int outer = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
        if (outer < 0 || ::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) return "no namespace";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no private mount";
        int ready[2];
        if (::pipe(ready) != 0) return "no pipe";
        // The namespace's first process mounts its /proc over this one's.
        const pid_t init = ::fork();
        if (init == 0) {
            if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(1);
            tell_pid(ready[1]);
            wait_forever();
        }
        if (read_pids(ready[0], 1).empty()) return "no /proc mounted";
        if (::setns(outer, CLONE_NEWPID) != 0) return "no setns";
        const pid_t program = ::fork();
        if (program == 0) {
            chain(1, ready[1]);
            wait_forever();
        }
        const std::vector<pid_t> below = read_pids(ready[0], 1);
        char link[32] = {};
        if (::readlink("/proc/self", link, sizeof link - 1) >= 0) return "still in /proc";

        pid_t left[16];
        Watched watched{program};
        const int still = stop_descendants(1000, 5000, watched, left, 16);
        std::ostringstream out;
        out << "still " << still << ", program "
            << (watched.reaped && WIFSIGNALED(watched.status) ? ::strsignal(WTERMSIG(watched.status)) : "running")
            << ", " << alive({below[0], init}) << " others running";
        kill_and_reap({below[0], init, program});
        return out.str();
    });
    EXPECT_EQ(said, "still -1, program Killed, 2 others running");
}

// The last count looks at its limit before each process: one that has no
// time left ends at once, unseen, without walking the tree.
TEST(StopTree, TheLastCountEndsAtItsLimit) {
    const std::string said = in_subreaper([](int&) -> std::string {
        int ends[2];
        if (::pipe(ends) != 0) return "no pipe";
        const pid_t program = chain(30, ends[1]);
        const std::vector<pid_t> tree = read_pids(ends[0], 30);
        pid_t left[64];
        Watched watched{program};
        const int cut = stop_descendants(1000, 0, watched, left, 64);
        const int running = alive(tree);
        const int still = stop_descendants(1000, 5000, watched, left, 64);
        std::ostringstream out;
        out << "cut " << cut << " with " << running << " running, then " << still << " with " << alive(tree);
        kill_and_reap(tree);
        return out.str();
    });
    EXPECT_EQ(said, "cut -1 with 30 running, then 0 with 0");
}

TEST(StopTree, ADescriptorLimitTooLowForTheStopIsNamedAtTheStart) {
    const std::string said = in_subreaper([](int&) -> std::string {
        const rlim_t need = 3 + 2 + kStopDescriptors;
        std::string out;
        for (const rlim_t limit : {need, need - 1}) {
            const rlimit files{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return "no setrlimit";
            try {
                require_stop_descriptors(2);
                out += "enough; ";
            } catch (const CliError& e) {
                out += e.message + " (" + std::to_string(e.exit_code()) + ")";
            }
        }
        return out;
    });
    EXPECT_EQ(said, "enough; Cannot run the program: stopping it takes 8 open files, and the limit (ulimit -n) is 7. (1)");
}

}  // namespace
}  // namespace qvl::platform

// The sender of a signal is told apart by its chain of parents, read one by
// one; an ancestor may end between two reads. Its children went to the
// nearest subreaper meanwhile, so the child is read again.
TEST(DescendsFrom, AnAncestorThatEndsDuringTheWalk) {
    constexpr pid_t kGone = -1, kRoot = 50, kSelf = 40, kX = 100, kP = 90, kQ = 80;
    // Each process's parent as read the first time, the second time, ...
    using Answers = std::map<pid_t, std::vector<pid_t>>;
    struct Case {
        const char* name;
        Answers answers;
        bool descends;
    };
    const Case cases[] = {
        {"a grandchild", {{kX, {kP}}, {kP, {kRoot}}}, true},
        {"its parent reaped, it went to the subreaper", {{kX, {kP, kRoot}}, {kP, {kGone}}}, true},
        {"two ancestors, the upper one reaped", {{kX, {kP}}, {kP, {kQ, kRoot}}, {kQ, {kGone}}}, true},
        {"its parent reaped, it went to init", {{kX, {kP, 1}}, {kP, {kGone}}}, false},
        {"the sender itself gone", {{kX, {kGone}}}, false},
        {"gone with its parent", {{kX, {kP, kGone}}, {kP, {kGone}}}, false},
        {"outside the tree", {{kX, {kP}}, {kP, {kSelf}}}, false},
    };
    struct Fake {
        const Answers* answers;
        std::map<pid_t, std::size_t> reads;
    };
    auto parent_of = [](void* ctx, pid_t pid, pid_t& ppid) {
        auto& f = *static_cast<Fake*>(ctx);
        const auto it = f.answers->find(pid);
        if (it == f.answers->end()) return false;
        const auto& seq = it->second;
        const pid_t got = seq[std::min(f.reads[pid]++, seq.size() - 1)];
        if (got == kGone) return false;
        ppid = got;
        return true;
    };
    for (const auto& c : cases) {
        Fake f{&c.answers, {}};
        EXPECT_EQ(qvl::platform::detail::walk_up_to(kX, kRoot, kSelf, parent_of, &f), c.descends) << c.name;
    }
}
