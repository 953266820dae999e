// Cross-process gates and the lease lock files.
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "fsx_test_support.hpp"
#include "config/gate.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The gate works per acquisition, not per process: while `first` lives, a second call on the same
// thread is refused as well.
TEST(Gate, TwoHandlesInOneProcessExcludeEachOther) {
    TempDir d;
    {
        ConfigGate first = acquire_config_gate(d.path(), 0ms);
        auto start = GateClock::now();
        auto e = error_of([&] { acquire_config_gate(d.path(), 120ms); });
        // Only a lower bound: the refused call must spend its full 120 ms trying, and a slow
        // machine may take longer.
        EXPECT_GE(GateClock::now() - start, 120ms);
        EXPECT_EQ(e.code, "vault_busy");
        EXPECT_EQ(e.kind.code(), 1);
        EXPECT_EQ(e.message, "Another qvl process is changing the configuration; try again in a moment.");
        EXPECT_FALSE(e.hint);
    }
    // Dropping the guard released it; the lock file stays, empty.
    EXPECT_NO_THROW(acquire_config_gate(d.path(), 0ms));
    EXPECT_EQ(fs::file_size(d / "config.lock"), 0u);
}

TEST(Gate, WaiterProceedsWhenHolderReleases) {
    TempDir d;
    // Held in an optional so that reset() on the other thread can release the gate while this
    // thread is still inside its own acquire call.
    std::optional<ConfigGate> held = acquire_config_gate(d.path(), 0ms);
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        held.reset();
    });
    auto start = GateClock::now();
    EXPECT_NO_THROW(acquire_config_gate(d.path(), 5s));
    // The gate comes free after about 100 ms and the waiter may wait 5 s; ending below 2 s shows
    // that it noticed the release and did not sleep until its deadline.
    EXPECT_LT(GateClock::now() - start, 2s);
    releaser.join();
}

TEST(Gate, InterruptEndsTheWait) {
    TempDir d;
    // Held until the test ends, so the 10 s wait below can succeed in no way; it ends by the
    // cancel or by its timeout, and the error code tells which.
    ConfigGate held = acquire_config_gate(d.path(), 0ms);
    CancelToken cancel;
    std::thread interrupter([&] {
        std::this_thread::sleep_for(50ms);
        cancel.cancel(2);
    });
    auto e = error_of([&] { acquire_config_gate(d.path(), 10s, cancel); });
    interrupter.join();
    EXPECT_EQ(e.code, "interrupted");
    // 130 is 128 plus the 2 given to cancel(), the shell's convention for a process ended by that
    // signal.
    EXPECT_EQ(e.exit_code(), 130);
}

TEST(Gate, LeaseGateAgainstReveals) {
    TempDir d;
    const std::string lease_busy =
        "A reveal in another qvl process (a terminal or an MCP server) is still running; try again once it finishes.";
    {
        LeaseGate r1 = acquire_reveal_gate(d.path(), "work", 0ms);
        LeaseGate r2 = acquire_reveal_gate(d.path(), "work", 0ms);  // reveals run side by side
        auto e = error_of([&] { acquire_lease_gate(d.path(), "work", 0ms); });
        EXPECT_EQ(e.code, "vault_busy");
        EXPECT_EQ(e.message, lease_busy);
        EXPECT_FALSE(try_lock_lease_now(d.path(), "work").has_value());
        // Another profile is not affected.
        EXPECT_NO_THROW(acquire_lease_gate(d.path(), "other", 0ms));
    }
    {
        // The other direction: a held lease gate refuses reveals, with a message of its own.
        LeaseGate g = acquire_lease_gate(d.path(), "work", 0ms);
        auto e = error_of([&] { acquire_reveal_gate(d.path(), "work", 30ms); });
        EXPECT_EQ(e.code, "vault_busy");
        EXPECT_EQ(e.message, "Another qvl process is locking or unlocking the vault; try again in a moment.");
    }
    // Both scopes have ended, so an empty result here would mean that a guard, or a refused
    // attempt, left a lock behind.
    auto now = try_lock_lease_now(d.path(), "work");
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(now->held());
    EXPECT_TRUE(fs::is_regular_file(d / "lease-work.intent.lock"));
    EXPECT_TRUE(fs::is_regular_file(d / "lease-work.lock"));
}

TEST(Gate, IntentIsReleasedWhenLeaseFileStaysBusy) {
    TempDir d;
    LeaseLockFiles other = open_lease_lock_files(d.path(), "work");
    // Locking through the handle leaves the intent file free, so acquire_lease_gate gets past its
    // first file and fails on the second.
    ASSERT_TRUE(try_lock(other.lease, LockMode::Shared));  // a reveal holding the lease file only
    EXPECT_EQ(error_of([&] { acquire_lease_gate(d.path(), "work", 0ms); }).code, "vault_busy");
    EXPECT_TRUE(lock_lease_file(other.intent));  // the failed gate let go of the intent file
}

TEST(Gate, RefusesLinkAsLockFile) {
    TempDir d;
    // The link's target is an ordinary empty file, so the refusal comes from the link itself and
    // not from what it points to.
    test::write_file(d / "target", "");
    fs::create_symlink(d / "target", d / "config.lock");
    EXPECT_EQ(error_of([&] { acquire_config_gate(d.path(), 0ms); }).message,
              "Refusing to use " + (d / "config.lock").string() + ": it is not a regular file");
}

TEST(Gate, KilledHolderFreesTheGate) {
    TempDir d;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            ConfigGate g = acquire_config_gate(d.path(), 0ms);
            // Written only once the gate is held; the parent's read blocks until then, so its
            // attempt cannot run ahead of the child's.
            char c = 'x';
            (void)::write(ready[1], &c, 1);
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(error_of([&] { acquire_config_gate(d.path(), 0ms); }).code, "vault_busy");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // SIGKILL runs no destructor in the child, so the kernel alone drops the lock; waitpid has
    // made sure that the process is gone.
    EXPECT_NO_THROW(acquire_config_gate(d.path(), 0ms));
    ::close(ready[0]);
    ::close(ready[1]);
}

// Many processes load, change and save config.json under the gate at once;
// none of their changes is lost.
TEST(Gate, ConcurrentConfigUpdatesLoseNothing) {
    TempDir d;
    constexpr int kProcs = 6, kEach = 8;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Success and a CliError both leave through _exit(rc), so the child never runs the
            // destructor of its copy of `d`, which would delete the directory under the others.
            int rc = 0;
            try {
                for (int i = 0; i < kEach; ++i) {
                    // Taken before the load and held past the save. With the load outside, two
                    // children could read the same profiles and the later save would drop the
                    // other's addition.
                    ConfigGate g = acquire_config_gate(d.path(), 60s);
                    Config c = load_config(d.path());
                    Profile prof;
                    prof.server = "https://q.example";
                    prof.token = SecretString(std::string_view("qvl_" + std::to_string(p) + "_" + std::to_string(i)));
                    c.profiles["p" + std::to_string(p) + "-" + std::to_string(i)] = prof;
                    save_config(d.path(), c);
                }
            } catch (const CliError& e) {
                ::fprintf(stderr, "child %d: %s\n", p, e.message.c_str());
                rc = 1;
            }
            ::_exit(rc);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Config c = load_config(d.path());
    // 6 processes times 8 rounds give 48 different names, so each overwritten update would lower
    // the count.
    EXPECT_EQ(c.profiles.size(), static_cast<std::size_t>(kProcs * kEach));
    EXPECT_EQ(c.profiles.at("p3-5").token.view(), "qvl_3_5");
    EXPECT_EQ(test::count_temp_files(d.path()), 0);
}

}  // namespace
}  // namespace qvl
