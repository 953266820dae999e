// The MCP server's surroundings: request tasks when no thread can be
// started, and the lease watcher's rounds after unexpected failures.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "mcp/lease_watcher.hpp"
#include "mcp/server.hpp"
#include "platform/cancel.hpp"

using namespace qvl;
using namespace qvl::mcp;

TEST(McpServer, RequestRunsInlineWhenNoThreadStarts) {
    int runs = 0;
    spawn_request([&runs] { ++runs; }, [](rt::Task&) {
        throw CliError::general("Cannot start a thread: Resource temporarily unavailable");
    });
    EXPECT_EQ(runs, 1);

    // A started task runs where it was handed, once.
    static rt::Task taken;
    spawn_request([&runs] { ++runs; }, [](rt::Task& task) { taken = std::move(task); });
    EXPECT_EQ(runs, 1);
    taken();
    EXPECT_EQ(runs, 2);
    taken = rt::Task();
}

TEST(McpLeaseWatcher, KeepsWatchingAfterFailuresAndReportsEachOnce) {
    CancelToken stop;
    int passes = 0;
    testing::internal::CaptureStderr();
    watch_rounds(
        stop, [] { return std::chrono::seconds(0); },
        [&] {
            ++passes;
            if (passes <= 2) throw std::runtime_error("disk on\x1b fire");
            if (passes == 3) throw CliError::general("Cannot list the exports");
            if (passes == 4) throw 42;
            if (passes == 5) throw std::runtime_error("disk on\x1b fire");
            stop.cancel();
        });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(passes, 6);
    EXPECT_EQ(err,
              "qvl mcp: the lease watcher failed: disk on\xef\xbf\xbd fire\n"
              "qvl mcp: the lease watcher failed: Cannot list the exports\n"
              "qvl mcp: the lease watcher failed: an unknown error\n");
}
