#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "commands/runner.hpp"
#include "error/error.hpp"
#include "commands/runtime.hpp"
#include "platform/signals.hpp"

using namespace qvl;
using namespace std::chrono_literals;

namespace {

asio::awaitable<int> offloaded_sum() {
    int a = co_await rt::blocking([] { return 40; });
    co_await rt::blocking([] {});
    int b = co_await rt::blocking([] { return 2; });
    co_return a + b;
}

asio::awaitable<void> offloaded_failure() {
    co_await rt::blocking([]() -> int { throw CliError::usage("bad input"); });
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

// Runtimes in these tests wait for a pool of their own at shutdown, so the
// process's pool stays open for the other tests of this binary.
TEST(Runtime, BlockingCallsResultsAndErrors) {
    rt::BlockingPool own;
    rt::Runtime runtime(own);
    runtime.start(2);
    EXPECT_EQ(runtime.block_on(offloaded_sum()), 42);
    try {
        runtime.block_on(offloaded_failure());
        FAIL() << "no exception";
    } catch (const CliError& e) {
        EXPECT_EQ(e.message, "bad input");
        EXPECT_EQ(e.exit_code(), 2);
    }
    EXPECT_EQ(rt::spawn_blocking([] { return 7; }).get(), 7);
    EXPECT_TRUE(runtime.shutdown(1s));
}

TEST(Runtime, ShutdownAbandonsAStuckBlockingTask) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    rt::BlockingPool pool;
    std::atomic<bool> started{false};
    pool.post([&started, fd = fds[0]] {
        started = true;
        char c;
        (void)!::read(fd, &c, 1);  // blocks like a read of an idle stdin
    });
    // A second task must not wait behind the stuck one.
    std::atomic<bool> second{false};
    pool.post([&second] { second = true; });
    ASSERT_TRUE(wait_until([&] { return started.load() && second.load(); }));

    rt::Runtime runtime(pool);
    runtime.start(1);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(runtime.shutdown(300ms));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    ::close(fds[1]);  // lets the abandoned read end before the fixtures go away
    ::close(fds[0]);
}

// post_now hands a task to a thread at once or gives it back: with the one
// thread of the pool busy it throws, and the task is still the caller's.
TEST(Runtime, PostNowNeverLeavesATaskWaiting) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    rt::BlockingPool pool(1);
    std::atomic<int> runs{0};
    rt::Task busy([&runs, fd = fds[0]] {
        ++runs;
        char c;
        (void)!::read(fd, &c, 1);
    });
    pool.post_now(busy);
    EXPECT_FALSE(busy);
    ASSERT_TRUE(wait_until([&] { return runs.load() == 1; }));

    rt::Task next([&runs] { ++runs; });
    try {
        pool.post_now(next);
        FAIL() << "taken by a busy pool";
    } catch (const CliError& e) {
        EXPECT_EQ(e.message, "Cannot start a thread: the limit of 1 threads of the blocking pool is reached");
    }
    ASSERT_TRUE(next);
    next();
    EXPECT_EQ(runs.load(), 2);

    // post queues it instead; it runs once the busy task ends.
    pool.post([&runs] { ++runs; });
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(wait_until([&] { return runs.load() == 3; }));
    EXPECT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + 5s));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Runner, DispatchesToTheCommandBodyWithTheGlobalFlags) {
    // Bodies offload to the process's pool, so the runtime must wait on that one.
    rt::Runtime runtime;
    runtime.start(1);
    // run refuses --json before it reads anything, so no configuration is needed.
    try {
        runtime.block_on(run_command(Cli{true, std::nullopt, cli::RunArgs{}}));
        ADD_FAILURE() << "run with --json";
    } catch (const CliError& e) {
        EXPECT_EQ(e.message, "qvl run does not support --json; the program owns stdout and stderr.");
        EXPECT_EQ(e.code, "usage");
        EXPECT_EQ(e.exit_code(), 2);
    }
    EXPECT_EQ(command_name(cli::RunArgs{}), "run");
    EXPECT_EQ(command_name(cli::McpArgs{}), "mcp");
    runtime.shutdown(1s);
}

TEST(Signals, InterruptScopeCancelsWithTheSignalNumber) {
    for (int sig : {SIGINT, SIGTERM}) {
        CancelToken outer, inner;
        platform::InterruptScope a(outer);
        {
            platform::InterruptScope b(inner);
            ::kill(::getpid(), sig);
            EXPECT_TRUE(wait_until([&] { return outer.cancelled() && inner.cancelled(); })) << sig;
            EXPECT_EQ(outer.signal(), sig);
            EXPECT_EQ(inner.signal(), sig);
        }
    }
}

// The handler now installed for sig.
void (*disposition(int sig))(int) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// Runs body in a forked child (no core file) and returns how the child ended.
int in_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        body();
        ::_exit(0);
    }
    int status = -1;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
}

// The ending signal another thread is told of, asked while the main thread
// waits for it.
int asked_elsewhere(const platform::InterruptScope& scope) {
    int told = -1;
    std::optional<std::thread> asker;
    {
        platform::EndingSignalsBlocked held;
        asker.emplace([&] { told = scope.ending_signal(); });
    }
    asker->join();
    return told;
}

void set_blocked(int sig, bool blocked) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr);
}

// Signals sent to this (the main) thread alone, so no other thread takes
// them: one handled already, one still queued (blocked here), none, one
// ignored at start (queued while blocked, never caught), one from before
// the scope. Each caught one cancels its scope's token before the scope ends.
TEST(Signals, TheEndingSignalCaughtIsToldExactly) {
    platform::note_main_thread();
    const pthread_t self = ::pthread_self();
    {
        CancelToken token;
        platform::InterruptScope scope(token, true);
        EXPECT_EQ(asked_elsewhere(scope), 0) << "none";
        ::pthread_kill(self, SIGUSR2);
        EXPECT_EQ(asked_elsewhere(scope), SIGUSR2) << "handled";
        EXPECT_TRUE(wait_until([&] { return token.cancelled(); }));
    }
    for (const int sig : {SIGRTMIN, SIGRTMAX}) {  // the first is no flush signal of qvl's
        CancelToken token;
        platform::InterruptScope scope(token, true);
        ::pthread_kill(self, sig);
        EXPECT_EQ(asked_elsewhere(scope), sig) << "real-time";
        EXPECT_TRUE(wait_until([&] { return token.signal() == sig; }));
    }
    {
        CancelToken token;
        platform::InterruptScope scope(token, true);
        set_blocked(SIGHUP, true);
        ::pthread_kill(self, SIGHUP);
        EXPECT_EQ(asked_elsewhere(scope), SIGHUP) << "queued";
        set_blocked(SIGHUP, false);
        EXPECT_TRUE(wait_until([&] { return token.cancelled(); }));
    }
    {
        ::signal(SIGQUIT, SIG_IGN);
        {
            platform::InterruptScope scope(CancelToken(), true);
            set_blocked(SIGQUIT, true);
            ::pthread_kill(self, SIGQUIT);
            EXPECT_EQ(asked_elsewhere(scope), 0) << "ignored at start";
            ::signal(SIGQUIT, SIG_IGN);  // drops it
            set_blocked(SIGQUIT, false);
        }
        ::signal(SIGQUIT, SIG_DFL);
    }
    {
        CancelToken earlier;
        platform::InterruptScope outer(earlier);
        ::pthread_kill(self, SIGINT);
        EXPECT_TRUE(wait_until([&] { return earlier.cancelled(); }));
        platform::InterruptScope scope(CancelToken(), true);
        EXPECT_EQ(asked_elsewhere(scope), 0) << "before the scope";
    }
}

// SIGHUP sent to this process by a process below the own tree's root (alive
// when asked), by the tree's first process (already reaped when asked), by
// a process outside it, or, still queued, by a process below the root
// already reaped when asked; handled at once or still queued when asked.
// Only the last two are caught: a sender gone cannot be told.
TEST(Signals, ASignalFromTheOwnTreeIsNotCaught) {
    platform::note_main_thread();
    const pid_t self = ::getpid();
    enum Who { Below, FirstEnded, Outside, BelowEnded };
    for (const bool queued : {false, true}) {
        for (const Who who : {Below, FirstEnded, Outside, BelowEnded}) {
            // Handled at once, it is handled while its sender lives.
            if (who == BelowEnded && !queued) continue;
            const bool caught = who == Outside || who == BelowEnded;
            SCOPED_TRACE(testing::Message() << "queued " << queued << ", sender " << who);
            int go[2], sent[2];
            ASSERT_EQ(::pipe(go), 0);
            ASSERT_EQ(::pipe(sent), 0);
            // Sends on the first byte of `go`, tells `sent`, and lives until
            // `go` ends (the first process ends at once).
            auto sender = [&](bool lives) {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 1) ::_exit(1);
                ::kill(self, SIGHUP);
                if (::write(sent[1], "x", 1) != 1) ::_exit(1);
                while (lives && ::read(go[0], &c, 1) > 0) {
                }
                ::_exit(0);
            };
            const pid_t root = ::fork();
            ASSERT_GE(root, 0);
            if (root == 0) {
                ::close(go[1]);
                if (who != Below && who != BelowEnded) {
                    for (;;) ::pause();
                }
                const pid_t below = ::fork();
                if (below == 0) sender(who == Below);
                ::waitpid(below, nullptr, 0);
                // Reaped: told once more.
                if (who == BelowEnded && ::write(sent[1], "r", 1) != 1) ::_exit(1);
                ::_exit(0);
            }
            pid_t other = 0;
            if (who == FirstEnded || who == Outside) {
                other = ::fork();
                ASSERT_GE(other, 0);
                if (other == 0) sender(who == Outside);
            }
            CancelToken token;
            {
                platform::InterruptScope scope(token, true);
                platform::set_own_tree(root, who == FirstEnded ? other : 0);
                if (queued) set_blocked(SIGHUP, true);
                ASSERT_EQ(::write(go[1], "x", 1), 1);
                for (int n = who == BelowEnded ? 2 : 1; n > 0;) {
                    char c;
                    const ssize_t got = ::read(sent[0], &c, 1);
                    if (got == 0 || (got < 0 && errno != EINTR)) break;
                    if (got == 1) --n;
                }
                if (who == FirstEnded) ::waitpid(other, nullptr, 0);
                EXPECT_EQ(asked_elsewhere(scope), caught ? SIGHUP : 0);
                if (caught) {
                    EXPECT_TRUE(wait_until([&] { return token.cancelled(); }));
                }
                set_blocked(SIGHUP, false);
                platform::set_own_tree(0, 0);
            }
            EXPECT_EQ(token.cancelled(), caught);
            for (int fd : {go[0], go[1], sent[0], sent[1]}) ::close(fd);
            if (who == FirstEnded || who == Outside) ::kill(root, SIGKILL);
            ::waitpid(root, nullptr, 0);
            if (who == Outside) ::waitpid(other, nullptr, 0);
        }
    }
}

// Sends `sig` to `pid` from a process of its own, as a user's `kill` does
// (a SIGXFSZ or SIGSYS qvl sends itself passes for one it brought on itself).
void kill_from_elsewhere(pid_t pid, int sig) {
    const pid_t sender = ::fork();
    if (sender == 0) {
        ::kill(pid, sig);
        ::_exit(0);
    }
    ::waitpid(sender, nullptr, 0);
}

// Outside a scope SIGXFSZ has a handler that ends the process only when the
// signal was sent.
TEST(Signals, EndingSignalsOnlyWhereAsked) {
    for (const auto& e : platform::ending_signals()) {
        if (e.every_scope) continue;
        const int sig = e.sig;
        SCOPED_TRACE(sig);
        CancelToken plain, asked;
        {
            platform::InterruptScope a(plain);
            platform::InterruptScope b(asked, /*ending_signals=*/true);
            kill_from_elsewhere(::getpid(), sig);
            EXPECT_TRUE(wait_until([&] { return asked.cancelled(); }));
            EXPECT_EQ(asked.signal(), sig);
            EXPECT_FALSE(plain.cancelled());
        }
        EXPECT_EQ(disposition(sig) == SIG_DFL, sig != SIGXFSZ);

        // Outside such a scope the signal ends the process, inside other scopes too.
        int status = in_child([&] {
            { platform::InterruptScope gone(CancelToken(), true); }
            platform::InterruptScope scope{CancelToken()};
            if ((disposition(sig) == SIG_DFL) != (sig != SIGXFSZ)) ::_exit(2);
            kill_from_elsewhere(::getpid(), sig);
            ::usleep(500000);
        });
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status), sig);

        // Ignored when the scope began (nohup): left ignored, during and after.
        status = in_child([&] {
            ::signal(sig, SIG_IGN);
            {
                platform::InterruptScope scope(CancelToken(), true);
                if (disposition(sig) != SIG_IGN) ::_exit(2);
            }
            if (disposition(sig) != SIG_IGN) ::_exit(3);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// A scope's work settled on its own: every ending signal after it, in the
// scope or after its end, is dropped (the process lives on, its token
// uncut), until another scope begins, whose signals interrupt again. One
// caught before the settling is the interrupt.
TEST(Signals, SettledWorkStandsAgainstLaterSignals) {
    platform::note_main_thread();
    const pthread_t self = ::pthread_self();
    // Each sent before the ask, so handled by then or taken from the queue by the flush.
    auto send_all = [&](const platform::InterruptScope& asker) {
        for (const auto& e : platform::ending_signals()) kill_from_elsewhere(::getpid(), e.sig);
        return asked_elsewhere(asker);
    };
    {
        CancelToken token;
        platform::InterruptScope scope(token, true);
        EXPECT_EQ(scope.settle(), 0);
        EXPECT_EQ(send_all(scope), 0);
        EXPECT_FALSE(token.cancelled());
    }
    for (const auto& e : platform::ending_signals()) kill_from_elsewhere(::getpid(), e.sig);
    ::usleep(100000);  // a signal counted now would end the process from the watcher
    CancelToken next;
    platform::InterruptScope again(next, true);
    ::pthread_kill(self, SIGHUP);
    EXPECT_TRUE(wait_until([&] { return next.signal() == SIGHUP; }));
    EXPECT_EQ(again.settle(), SIGHUP);
}

TEST(Signals, DefaultDispositionOutsideAScope) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        { platform::InterruptScope scope{CancelToken()}; }
        ::kill(::getpid(), SIGINT);
        ::usleep(500000);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, SIGINT);
}

// The kernel answers a write past the file size limit with a SIGXFSZ sent
// as if by qvl itself: the write fails with EFBIG and nothing ends, outside
// any scope, in a scope that catches the signal and on a thread that blocks
// it. The same signal sent (EndingSignalsOnlyWhereAsked) still ends either.
TEST(Signals, AnOwnWritePastTheFileSizeLimitIsAnErrorNotASignal) {
    const auto path = std::filesystem::temp_directory_path() / ("qvl-fsize-" + std::to_string(::getpid()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 16;
    // Past the limit from its first byte: refused whole, not shortened.
    auto refused = [&] {
        const char c = 'x';
        return ::pwrite(fd, &c, 1, 64) < 0 && errno == EFBIG;
    };
    const int outside = in_child([&] {
        platform::own_writes_fail_as_errors();
        ::setrlimit(RLIMIT_FSIZE, &limited);
        ::_exit(refused() ? 0 : 2);
    });
    EXPECT_TRUE(WIFEXITED(outside) && WEXITSTATUS(outside) == 0) << outside;

    platform::note_main_thread();
    CancelToken token;
    {
        platform::InterruptScope scope(token, true);
        ::setrlimit(RLIMIT_FSIZE, &limited);
        const bool on_main = refused();
        bool elsewhere = false;
        {
            platform::EndingSignalsBlocked held;
            std::thread([&] { elsewhere = refused(); }).join();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_TRUE(on_main && elsewhere);
        EXPECT_EQ(asked_elsewhere(scope), 0);
    }
    EXPECT_FALSE(token.cancelled());
    ::close(fd);
    std::filesystem::remove(path);
}

// A system call that a seccomp filter traps is a fault of qvl's own: in a
// scope that catches SIGSYS it still ends the process as a crash.
TEST(Signals, ASystemCallFaultStaysACrash) {
    const int status = in_child([] {
        platform::InterruptScope scope(CancelToken(), true);
        sock_filter trap_getppid[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog prog{static_cast<unsigned short>(std::size(trap_getppid)), trap_getppid};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(3);
        ::syscall(SYS_getppid);
        ::_exit(2);
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no seccomp filter can be set here";
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status), SIGSYS);
}

namespace {

// Held by a task: when the task goes, it says so and waits until told to go on.
struct Release {
    std::promise<void>* gone;
    std::shared_future<void> go_on;
    Release(std::promise<void>& g, std::shared_future<void> on) : gone(&g), go_on(std::move(on)) {}
    Release(Release&& o) noexcept : gone(std::exchange(o.gone, nullptr)), go_on(std::move(o.go_on)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    Release& operator=(Release&&) = delete;
    ~Release() {
        if (!gone) return;
        gone->set_value();
        go_on.wait();
    }
};

// A user id no process runs as: thread limits count every thread of a user.
uid_t unused_uid() {
    std::set<uid_t> taken;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream ids(line.substr(4));
            for (uid_t id; ids >> id;) taken.insert(id);
        }
    }
    uid_t uid = 3000000 + static_cast<uid_t>(::getpid()) % 1000000;
    while (taken.contains(uid)) ++uid;
    return uid;
}

}  // namespace

// The thread whose task's release lets the next task in (as an MCP request's
// slot in flight does) takes that task: with a pool of one thread, a task
// handed over while the last one is still going is taken, not refused, and
// runs even when the pool is shut down before the thread gets to it.
TEST(Runtime, ThreadThatReleasesATaskTakesTheNext) {
    rt::BlockingPool pool(1);
    std::promise<void> gone;
    std::promise<void> go_on;
    rt::Task first([held = Release(gone, go_on.get_future().share())] {});
    pool.post_now(first);
    gone.get_future().wait();
    std::atomic<bool> ran{false};
    rt::Task next([&ran] { ran = true; });
    std::string refused;
    try {
        pool.post_now(next);
    } catch (const CliError& e) {
        refused = e.message;
    }
    EXPECT_FALSE(pool.shutdown(std::chrono::steady_clock::now()));
    go_on.set_value();
    EXPECT_EQ(refused, "");
    EXPECT_FALSE(next);
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
    EXPECT_TRUE(pool.shutdown(std::chrono::steady_clock::now() + 5s));
}

// Blocking calls one after another take one thread of the pool: each
// task's thread counts itself idle as it hands the result back, before the
// caller can post the next, which would otherwise start a thread more (and
// near a memory limit be refused one).
asio::awaitable<std::set<std::thread::id>> threads_of_calls_in_a_row(int calls) {
    std::set<std::thread::id> ids;
    for (int i = 0; i < calls; ++i) ids.insert(co_await rt::blocking([] { return std::this_thread::get_id(); }));
    co_return ids;
}

TEST(Runtime, BlockingCallsInARowTakeOneThread) {
    rt::BlockingPool own;
    rt::Runtime runtime(own);
    runtime.start(2);
    EXPECT_EQ(runtime.block_on(threads_of_calls_in_a_row(2000)).size(), 1u);
    std::set<std::thread::id> ids;
    for (int i = 0; i < 2000; ++i) ids.insert(rt::spawn_blocking([] { return std::this_thread::get_id(); }).get());
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_TRUE(runtime.shutdown(1s));
}

// A task queued by post while the system granted no thread (as the MCP lease
// watcher does, which never ends) is not what a thread started later for
// post_now's task runs: that task runs at once, the queued one after it.
TEST(Runtime, ThreadStartedForATaskRunsThatTask) {
    if (::geteuid() != 0) GTEST_SKIP() << "thread limits do not bind root, and switching to an unused user needs root";
    const uid_t uid = unused_uid();
    const int status = in_child([uid] {
        const rlimit one_more{2, 64};  // this process and one thread
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setrlimit(RLIMIT_NPROC, &one_more) != 0 ||
            ::setuid(uid) != 0)
            ::_exit(20);
        int busy[2], held[2];
        if (::pipe(busy) != 0 || ::pipe(held) != 0) ::_exit(21);
        rt::BlockingPool pool;
        rt::Task first([fd = busy[0]] {
            char c;
            (void)!::read(fd, &c, 1);
        });
        pool.post_now(first);
        std::atomic<bool> queued_ran{false};
        rt::Task queued([&queued_ran, fd = held[0]] {
            queued_ran = true;
            char c;
            (void)!::read(fd, &c, 1);
        });
        try {
            pool.post_now(queued);
            ::_exit(22);  // the system granted a second thread
        } catch (const CliError&) {
            pool.post(std::move(queued));
        }
        const rlimit loosened{64, 64};
        if (::setrlimit(RLIMIT_NPROC, &loosened) != 0) ::_exit(23);
        std::atomic<bool> ran{false};
        rt::Task now([&ran] { ran = true; });
        pool.post_now(now);
        if (!wait_until([&] { return ran.load(); })) ::_exit(1);  // it waits behind the queued task
        if (!wait_until([&] { return queued_ran.load(); })) ::_exit(2);
        if (::write(busy[1], "x", 1) != 1 || ::write(held[1], "x", 1) != 1) ::_exit(24);
        ::_exit(pool.shutdown(std::chrono::steady_clock::now() + 5s) ? 0 : 3);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
