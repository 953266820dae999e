// The pieces of `qvl run` that need no service: the binding checks, the
// program's environment, and the child process (lookup, signals,
// descriptors, the kill-and-reap guard, exit codes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "fsx_test_support.hpp"
#include "process_control/bindings.hpp"
#include "process_control/child.hpp"
#include "platform/signals.hpp"
#include "process_control/supervise.hpp"
#include "refused_allocations.hpp"

namespace qvl::process_control {
namespace {

using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;

constexpr const char* kNoEquals = "Use NAME=ASSET for credential bindings.";
constexpr const char* kBad = "Credential bindings need an environment variable name (not QVL_*) and an asset reference.";
constexpr const char* kDuplicate = "Duplicate credential variable name.";
constexpr const char* kNone = "Supply at least one --env NAME=ASSET or --file NAME=ASSET.";

std::string usage_message(const std::vector<std::string>& env, const std::vector<std::string>& file) {
    try {
        collect_credential_bindings(env, file);
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, "usage");
        EXPECT_EQ(e.exit_code(), 2);
        return e.message;
    }
    return "accepted";
}

TEST(RunBindings, RefusedAndAcceptedForms) {
    struct Case {
        std::vector<std::string> env, file;
        const char* want;
    };
    const Case cases[] = {
        {{"TOKEN"}, {}, kNoEquals},
        {{"=abc"}, {}, kBad},
        {{"TOKEN="}, {}, kBad},
        {{"1TOKEN=x"}, {}, kBad},
        {{"MY-TOKEN=x"}, {}, kBad},
        {{"MY.TOKEN=x"}, {}, kBad},
        {{"MY TOKEN=x"}, {}, kBad},
        {{"qvl_token=x"}, {}, kBad},
        {{"QVL_=x"}, {}, kBad},
        {{"Qvl_Anything=x"}, {}, kBad},
        {{"T\xc3\x89ST=x"}, {}, kBad},
        {{}, {}, kNone},
        {{"a=x", "A=y"}, {}, kDuplicate},
        {{"TOKEN=x"}, {"token=y"}, kDuplicate},
        // --env values are read before --file values.
        {{"ok=x", "bad"}, {"=y"}, kNoEquals},
        {{"_=x", "a=x", "QVL=x", "QVLX=x"}, {"DB_URL=team/db=primary"}, "accepted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage_message(c.env, c.file), c.want) << (c.env.empty() ? "" : c.env[0]);
    }
}

TEST(RunBindings, OrderKindAndAssetAsTyped) {
    const auto list = collect_credential_bindings({"DB_URL=team/db=primary", "B= spaced "}, {"KEY=team/key"});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "DB_URL");
    EXPECT_EQ(list[0].asset, "team/db=primary");
    EXPECT_EQ(list[0].kind, BindingKind::Env);
    EXPECT_EQ(list[1].asset, " spaced ");
    EXPECT_EQ(list[2].name, "KEY");
    EXPECT_EQ(list[2].kind, BindingKind::File);
}

std::vector<std::string> env_of(bool inherit, std::vector<const char*> parent,
                                const std::vector<CredentialVariable>& creds = {}) {
    parent.push_back(nullptr);
    std::vector<std::string> out;
    for (const auto& e : build_child_environment(inherit, creds, const_cast<char* const*>(parent.data())))
        out.emplace_back(e.view());
    return out;
}

TEST(RunEnvironment, KeepListFilterAndInherit) {
    const std::vector<const char*> parent = {
        "PATH=/bin", "Path=/p", "PATH2=x", "TEMPDIR=t", "HOME=/h", "LANG=C", "TERM=xterm",
        "QVL_TOKEN=secret", "qvl_session=s", "QVL_ANYTHING=a", "QVL=plain", "http_proxy=http://p",
        "HTTPS_PROXY=http://p", "APPDATA=a", "LC_ALL=C", "noequals",
    };
    EXPECT_EQ(env_of(false, parent),
              (std::vector<std::string>{"PATH=/bin", "Path=/p", "HOME=/h", "LANG=C", "TERM=xterm", "LC_ALL=C"}));
    EXPECT_EQ(env_of(true, parent),
              (std::vector<std::string>{"PATH=/bin", "Path=/p", "PATH2=x", "TEMPDIR=t", "HOME=/h", "LANG=C",
                                        "TERM=xterm", "QVL=plain", "http_proxy=http://p", "HTTPS_PROXY=http://p",
                                        "APPDATA=a", "LC_ALL=C"}));
}

TEST(RunEnvironment, CredentialsComeLastAndReplaceTheSameName) {
    std::vector<CredentialVariable> creds;
    creds.push_back({"HOME", SecretString("s3cret\nline")});
    creds.push_back({"path", SecretString("/cred/file")});
    // Names are case-sensitive here: "path" does not replace "PATH".
    EXPECT_EQ(env_of(false, {"HOME=/h", "PATH=/bin", "TERM=t"}, creds),
              (std::vector<std::string>{"PATH=/bin", "TERM=t", "HOME=s3cret\nline", "path=/cred/file"}));
}

std::vector<SecretString> env_block(std::vector<std::string> entries) {
    std::vector<SecretString> out;
    for (auto& e : entries) out.emplace_back(e);
    return out;
}

// A keeper handed its program at once, as `run` does once the gate is held.
Child spawn(const std::vector<std::string>& argv, const std::vector<SecretString>& env) {
    Child child = Child::fork_keeper();
    EXPECT_TRUE(child.start(argv, env, CancelToken::none()));
    return child;
}

void expect_cannot_start(Child& child) {
    try {
        child.wait();
        ADD_FAILURE() << "started";
    } catch (const CliError& e) {
        EXPECT_EQ(e.message, "Cannot start the requested program.");
        EXPECT_EQ(e.exit_code(), 1);
    }
}

TEST(RunChild, LooksUpTheProgramInTheComposedPath) {
    TempDir dir;
    const fs::path tool = dir.path() / "only-here";
    test::write_file(tool, "#!/bin/sh\nexit 7\n");
    fs::permissions(tool, fs::perms::owner_all);
    test::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
    const std::string path = "PATH=/nonexistent::" + dir.path().string();

    EXPECT_EQ(program_candidates("only-here", env_block({path})),
              (std::vector<std::string>{"/nonexistent/only-here", "./only-here", tool.string()}));
    EXPECT_EQ(program_candidates("x", env_block({"HOME=/x"})),
              (std::vector<std::string>{"/usr/local/bin/x", "/usr/bin/x", "/bin/x"}));
    EXPECT_EQ(program_candidates("./rel/x", env_block({path})), std::vector<std::string>{"./rel/x"});

    Child c = spawn({"only-here"}, env_block({path}));
    EXPECT_EQ(c.wait(), 7);
    EXPECT_TRUE(c.started());
    // A file that cannot be executed is passed over, as a PATH search does.
    fs::create_directory(dir.path() / "first");
    test::write_file(dir.path() / "first" / "only-here", "#!/bin/sh\nexit 9\n");
    Child skipped = spawn({"only-here"}, env_block({"PATH=" + (dir.path() / "first").string() + ":" +
                                                           dir.path().string()}));
    EXPECT_EQ(skipped.wait(), 7);
    for (const char* missing : {"not-executable", "no-such-program"}) {
        Child none = spawn({missing}, env_block({"PATH=" + dir.path().string()}));
        expect_cannot_start(none);
        EXPECT_FALSE(none.started());
    }
}

TEST(RunChild, ExactEnvironmentDefaultSignalsAndNoExtraDescriptors) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    // A descriptor qvl holds without close-on-exec must not reach the program.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    const std::string script = "env > " + out.string() +
                               "; grep -E '^(SigIgn|SigBlk)' /proc/self/status >> " + out.string() +
                               "; ls /proc/self/fd | sort -n | tr '\\n' ' ' >> " + out.string();
    Child c = spawn({"/bin/sh", "-c", script}, env_block({"A=1", "B=two words", "PATH=/usr/bin:/bin"}));
    const int code = c.wait();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::close(leaked);
    EXPECT_EQ(code, 0);

    const std::string text = read_file(out);
    EXPECT_NE(text.find("A=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nB=two words\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
    // The classic signals (SIGPIPE, SIGINT, SIGUSR1, ...) are neither ignored
    // nor blocked; the C library keeps its own internal ones.
    const auto ign = text.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << text;
    EXPECT_EQ(std::stoull(text.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << text;
    EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
    // 0, 1, 2 and the descriptor ls opens for /proc/self/fd.
    EXPECT_NE(text.find("0 1 2 3 "), std::string::npos) << text;
    EXPECT_EQ(text.find(" 4 "), std::string::npos) << text;
}

// The pids a program wrote to `file`, one a line, once there are `n`.
std::vector<pid_t> pids_written(const std::string& file, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < n &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fs::exists(file)) text = read_file(file);
    }
    std::istringstream in(text);
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

bool no_child_left() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunChild, ExitCodesAndTheKillGuard) {
    struct Case {
        const char* script;
        int want;
    };
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM},
                          {"kill -KILL $$", 137}, {"kill -SEGV $$", 139}};
    for (const auto& c : cases) {
        Child child = spawn({"/bin/sh", "-c", c.script}, env_block({}));
        EXPECT_EQ(child.wait(), c.want) << c.script;
    }

    TempDir dir;
    const std::string pids = (dir.path() / "pids").string();
    {
        Child child = spawn({"/bin/sh", "-c", "trap '' INT TERM; echo $$ > " + pids + "; sleep 30"},
                                   env_block({"PATH=/usr/bin:/bin"}));
        EXPECT_EQ(child.wait_for(std::chrono::milliseconds(50)), std::nullopt);
        ASSERT_EQ(pids_written(pids, 1).size(), 1u);
    }
    // Killed with its keeper gone and reaped.
    EXPECT_EQ(::kill(pids_written(pids, 1)[0], 0), -1);
    EXPECT_TRUE(no_child_left());

    // Stopped once it ignores the signals: a TERM before its trap would end it at once.
    const std::string ready = (dir.path() / "ready").string();
    Child ignoring = spawn({"/bin/sh", "-c", "trap '' INT TERM; echo $$ > " + ready + "; sleep 30"},
                           env_block({"PATH=/usr/bin:/bin"}));
    ASSERT_EQ(pids_written(ready, 1).size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_child(ignoring, std::chrono::milliseconds(200)).count, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    Child quick = spawn({"/bin/sh", "-c", "exit 5"}, env_block({}));
    stop_child(quick, std::chrono::seconds(5));
    EXPECT_EQ(quick.try_wait(), 5);  // ended by itself, not killed
}

// Dropping a running program takes along what it started, wherever it went:
// a double-forked orphan and a child in a session of its own. A child this
// process had before (a wrapper's job, before it exec'd qvl) is not the
// program's and is never signalled.
TEST(RunChild, TheKillGuardTakesTheWholeTreeAndNothingElse) {
    TempDir dir;
    const std::string pids = (dir.path() / "pids").string();
    const pid_t job = ::fork();
    ASSERT_GE(job, 0);
    if (job == 0) {
        ::pause();
        ::_exit(0);
    }
    std::vector<pid_t> started;
    {
        Child child = spawn({"/bin/sh", "-c",
                                    "(sleep 30 & echo $! >> " + pids + "); setsid sleep 30 & echo $! >> " + pids +
                                        "; wait"},
                                   env_block({"PATH=/usr/bin:/bin"}));
        started = pids_written(pids, 2);
        ASSERT_EQ(started.size(), 2u);
        for (const pid_t p : started) EXPECT_EQ(::kill(p, 0), 0) << p;
    }
    for (const pid_t p : started) EXPECT_EQ(::kill(p, 0), -1) << p;
    EXPECT_EQ(::waitpid(job, nullptr, WNOHANG), 0);  // still running
    ::kill(job, SIGKILL);
    EXPECT_EQ(::waitpid(job, nullptr, 0), job);
    EXPECT_TRUE(no_child_left());
}

// The state letter of /proc/PID/stat, or 0 once it is gone.
char process_state(pid_t pid) {
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return 0;
    }
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::string children_of(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
}

// Polls `f` (10 s at most) until it holds.
template <typename F>
bool eventually(F f) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The program below the keeper, once it stopped itself before its exec
// (QVL_TEST_PAUSE_EXEC); -1 when none did.
pid_t stalled_program(const Child& child) {
    pid_t pid = -1;
    const bool found = eventually([&] {
        std::istringstream in(children_of(child.keeper()));
        return (in >> pid) && process_state(pid) == 'T';
    });
    return found ? pid : -1;
}

Child spawn_stalled(const std::vector<std::string>& argv) {
    ::setenv("QVL_TEST_PAUSE_EXEC", "1", 1);
    Child child = Child::fork_keeper();
    ::unsetenv("QVL_TEST_PAUSE_EXEC");
    EXPECT_TRUE(child.start(argv, env_block({}), CancelToken::none()));
    return child;
}

// An interrupt already there when the supervision begins; each round starts
// at `first_source` (-1: a random one).
Supervised interrupted(Child& child, int first_source = -1) {
    CancelToken interrupt;
    interrupt.cancel(SIGTERM);
    platform::InterruptScope scope(interrupt);
    SupervisionTiming timing;
    timing.stop_grace = std::chrono::milliseconds(100);
    LeaseWatcher watcher(api::ApiClient::create("http://127.0.0.1:9", "token"), LeaseWatch{}, timing);
    return supervise_child(child, watcher, LeaseWatch{}, scope, timing, first_source);
}

std::string message_of(const Supervised& run) {
    const auto* e = std::get_if<CliError>(&run.outcome);
    return e == nullptr ? "ended by itself" : e->message + " (" + std::to_string(e->exit_code()) + ")";
}

// An exec that never returns (a program on a stalled mount) holds nothing
// up: the supervision runs from the start, an interrupt ends the launch, and
// the stop takes the stalled program, which never started.
TEST(RunChild, AStalledExecIsInterruptedAndStopped) {
    Child child = spawn_stalled({"/bin/true"});
    ASSERT_GT(stalled_program(child), 0);
    EXPECT_EQ(child.wait_for(std::chrono::milliseconds(0)), std::nullopt);
    EXPECT_FALSE(child.started());

    const auto began = std::chrono::steady_clock::now();
    Supervised run = interrupted(child);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(message_of(run), "Program launch interrupted. (130)");
    EXPECT_EQ(run.left.count, 0);
    EXPECT_FALSE(run.left.keeper_lost);
    EXPECT_EQ(children_of(child.keeper()), "");
}

// The exec's report waits unread when the interrupt comes: whichever source
// a round looks at first, the program had started.
TEST(RunSupervision, AnInterruptAfterTheExecFindsTheProgramStarted) {
    for (int first = 0; first < 4; ++first) {
        Child child = spawn({"/bin/sh", "-c", "exec sleep 30"}, env_block({"PATH=/usr/bin:/bin"}));
        pollfd report{child.report_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&report, 1, 10000), 1);
        EXPECT_EQ(message_of(interrupted(child, first)), "Program interrupted. (130)") << "first source " << first;
    }
}

// The keeper held back (stopped) while the program execs: no report exists
// when the interrupt comes. The stop resumes the keeper, which tells what
// the exec had come to before it kills.
TEST(RunSupervision, AnInterruptBeforeTheKeeperToldOfTheExecFindsTheProgramStarted) {
    Child child = spawn_stalled({"/bin/sleep", "30"});
    const pid_t program = stalled_program(child);
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(child.keeper(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return process_state(child.keeper()) == 'T'; }));
    ASSERT_EQ(::kill(program, SIGCONT), 0);
    // The exec is done once the descriptors past the standard three (the
    // exec report's end among them) have closed with it.
    const std::string fds = "/proc/" + std::to_string(program) + "/fd";
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : fs::directory_iterator(fds))
            if (std::stoi(e.path().filename().string()) > 2) return false;
        return true;
    }));
    Supervised run = interrupted(child);
    EXPECT_EQ(message_of(run), "Program interrupted. (130)");
    EXPECT_FALSE(run.left.keeper_lost);
    EXPECT_EQ(process_state(program), 0);
}

// The keeper's report of the program's end is read while the signal that a
// whole job got is still queued for qvl (its handler has not run, the token
// is not cancelled): the run is the interrupt all the same, and what the
// program left running is stopped with it.
TEST(RunSupervision, ASignalQueuedBeforeTheProgramsEndIsTheInterrupt) {
    platform::note_main_thread();
    CancelToken interrupt;
    platform::InterruptScope scope(interrupt, /*ending_signals=*/true);
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
    Child child = spawn({"/bin/sh", "-c", "sleep 30 & exit 0"}, env_block({"PATH=/usr/bin:/bin"}));
    ASSERT_TRUE(eventually([&] { return child.try_wait().has_value(); }));
    // Sent to this thread, which blocks it: no other thread can take it.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR1), 0);

    SupervisionTiming timing;
    timing.stop_grace = std::chrono::milliseconds(100);
    LeaseWatcher watcher(api::ApiClient::create("http://127.0.0.1:9", "token"), LeaseWatch{}, timing);
    Supervised run = supervise_child(child, watcher, LeaseWatch{}, scope, timing, /*first_source=*/0);
    EXPECT_EQ(message_of(run), "Program interrupted. (" + std::to_string(128 + SIGUSR1) + ")");
    EXPECT_EQ(children_of(child.keeper()), "");

    // Taken while the scope lives: it cancels the token.
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_TRUE(eventually([&] { return interrupt.cancelled(); }));
}

TEST(RunTiming, TestOverrideOnlyShortens) {
    ::setenv("QVL_TEST_RUN_TIMING", "100,200,900000", 1);
    SupervisionTiming t = supervision_timing();
    ::unsetenv("QVL_TEST_RUN_TIMING");
    EXPECT_EQ(t.pause.count(), 100);
    EXPECT_EQ(t.cycle.count(), 200);
    EXPECT_EQ(t.unconfirmed.count(), 60000);
    EXPECT_EQ(supervision_timing().pause.count(), 5000);

    const CliError e = server_unconfirmed_error(60);
    EXPECT_EQ(e.message, "The server has not confirmed credential access for 60 seconds; the program was stopped.");
    EXPECT_EQ(e.hint, "Check the connection to the server, then run the program again.");
    EXPECT_EQ(e.exit_code(), 4);
}

TEST(RunWatch, MergeDropsLeasesAlreadyWatched) {
    LeaseWatch into;
    into.leases.push_back({LeaseKind::Personal, "l1", "/c/lease-work.json"});
    into.expiries.push_back("2099-01-01T00:00:00Z");
    LeaseWatch from;
    from.leases.push_back({LeaseKind::Personal, "l1", "/c//lease-work.json"});
    from.leases.push_back({LeaseKind::Keyring, "r1", "/c/ring.json"});
    from.leases.push_back({LeaseKind::Keyring, "r2", "/c/unpaired.json"});
    from.expiries = {"2099-01-01T00:00:00Z", "2098-01-01T00:00:00Z"};
    merge_lease_watch(into, from);
    merge_lease_watch(into, from);
    // l1 is there already; r2 has no expiry to pair with.
    ASSERT_EQ(into.leases.size(), 2u);
    EXPECT_EQ(into.leases[1].leaseId, "r1");
    EXPECT_EQ(into.expiries[1], "2098-01-01T00:00:00Z");
}

// An end on disk or by the clock is the one-second tick's to report, with
// "An unlock lease ended while the program was running."; the service loop
// must not race it with its own message, even when the service says so too.
TEST(RunWatch, ServiceLoopLeavesALocalEndToTheTick) {
    LeaseWatch watch;
    watch.expiries.push_back("2001-01-01T00:00:00Z");
    SupervisionTiming timing;
    timing.pause = std::chrono::milliseconds(1);
    CancelToken stop;
    int rounds = 0;
    const std::optional<CliError> verdict = watch_credential_leases(watch, timing, stop, [&](milliseconds) {
        if (++rounds == 3) stop.cancel();
        return LeaseCheck{LeaseEnded{locked_error("The lease was revoked.")}};
    });
    EXPECT_FALSE(verdict) << verdict->message;
    EXPECT_EQ(rounds, 3);
}

// Rounds that fail until the unconfirmed limit: a shortage in the last one
// (told as a memory error, thrown as std::bad_alloc, or every allocation of
// a real status request refused) is said as memory, exit 1, never as a
// service that did not confirm; any other last failure is the unconfirmed
// limit, exit 4.
TEST(RunWatch, AShortageIsToldAsMemoryNotAsAnUnconfirmedLease) {
    const api::ApiClient unreachable = api::ApiClient::create("http://127.0.0.1:9", "token");
    const LeaseRef lease{LeaseKind::Personal, "l1", "/nowhere/lease-work.json"};
    using Round = std::function<LeaseCheck()>;
    const Round memory = [] { return LeaseCheck{LeaseFailed{CliError::out_of_memory("the request")}}; };
    const Round bad_alloc = []() -> LeaseCheck { throw std::bad_alloc(); };
    const Round refused = [&] {
        test::RefusedAllocations refuse(0);
        return ask_lease_status(lease.kind, lease.leaseId, unreachable, CancelToken::none());
    };
    const Round network = [&] { return ask_lease_status(lease.kind, lease.leaseId, unreachable, CancelToken::none()); };
    const Round failed = [] { return LeaseCheck{LeaseFailed{lost_check_error()}}; };
    const struct {
        const char* name;
        std::vector<Round> rounds;  // the last one repeats
        int code;
    } cases[] = {
        {"memory error", {memory}, 1},
        {"bad_alloc", {bad_alloc}, 1},
        {"allocations refused", {refused}, 1},
        {"service unreachable", {network}, 4},
        {"lost, then memory", {failed, memory}, 1},
        {"memory, then lost", {memory, bad_alloc, failed}, 4},
    };
    LeaseWatch watch;
    watch.expiries.push_back("2099-01-01T00:00:00Z");
    SupervisionTiming timing;
    timing.pause = milliseconds(1);
    timing.cycle = milliseconds(50);
    timing.unconfirmed = milliseconds(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t n = 0;
        CancelToken stop;
        const std::optional<CliError> verdict = watch_credential_leases(watch, timing, stop, [&](milliseconds) {
            return c.rounds[std::min(n++, c.rounds.size() - 1)]();
        });
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->exit_code(), c.code) << verdict->message;
        if (c.code == 1) {
            EXPECT_EQ(verdict->message,
                      "Out of memory: confirming credential access needed more memory than the system would give.");
        } else {
            EXPECT_EQ(verdict->message,
                      "The server has not confirmed credential access for 1 seconds; the program was stopped.");
        }
    }
}

TEST(RunStop, WhatTheStopLeftIsSaid) {
    const struct {
        StillRunning left;
        std::string said;
    } cases[] = {
        {{0, {}, false}, ""},
        {{2, {41, 42}, false}, "warning: 2 processes of the program could not be stopped and still run: 41, 42.\n"},
        {{1, {7}, false}, "warning: 1 process of the program could not be stopped and still runs: 7.\n"},
        // The tree could not be looked at: nothing to name, but not silence.
        {{-1, {}, false}, "warning: the processes the program started could not all be seen; some may still run.\n"},
        {{0, {}, true},
         "warning: the program's keeper did not finish the stop; processes the program started may still run.\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        warn_still_running(c.left);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.left.count;
    }
}

}  // namespace
}  // namespace qvl::process_control
