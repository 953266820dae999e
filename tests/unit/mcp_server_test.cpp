// The MCP server's surroundings: the window of requests and its backlog,
// turns that wait for a thread when none can be started, and the lease
// watcher's rounds after unexpected failures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "mcp/lease_watcher.hpp"
#include "mcp/server.hpp"
#include "mcp/window.hpp"
#include "platform/cancel.hpp"

using namespace qvl;
using namespace qvl::mcp;

// Two slots and a backlog of three requests or 100 bytes: a slot whose
// request has ended goes to the oldest waiting one, a cancelled waiting one
// is dropped unrun, only a full backlog says so, and close() drops the rest.
TEST(McpServer, WindowAndBacklog) {
    std::deque<rt::Task> turns;  // handed to threads, run when the test says
    auto run_next = [&turns] {
        rt::Task turn = std::move(turns.front());
        turns.pop_front();
        turn();
    };
    std::vector<int> ran;
    int ended = 0;
    auto window = std::make_shared<RequestWindow>(RequestWindow::Limits{2, 3, 100},
                                                  [&turns](rt::Task& t) { turns.push_back(std::move(t)); },
                                                  [&ended] { ++ended; });
    auto alive = std::make_shared<int>(0);  // held by every request not yet gone
    std::vector<CancelToken> tokens;
    auto submit = [&](int n, std::size_t bytes = 10) {
        tokens.emplace_back();
        window->submit(RequestTask{[&ran, n, alive] { ran.push_back(n); }, tokens.back(), bytes});
    };
    for (int n = 1; n <= 4; ++n) submit(n);
    EXPECT_EQ(turns.size(), 2u);
    EXPECT_FALSE(window->full());
    submit(5);
    EXPECT_TRUE(window->full());  // three wait
    tokens[3].cancel();           // request 4
    window->drop_cancelled();
    EXPECT_FALSE(window->full());
    EXPECT_EQ(alive.use_count(), 1 + 4);
    run_next();  // 1, its slot then to 3
    run_next();  // 2, its slot to 5
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(turns.size(), 2u);
    EXPECT_EQ(ended, 2);
    run_next();  // 3, its slot back
    EXPECT_TRUE(window->busy());  // 5 holds the other
    submit(6);                    // a free slot: started at once
    submit(7, 150);               // one line alone may pass the byte bound
    EXPECT_TRUE(window->full());
    window->close();
    EXPECT_FALSE(window->full());
    while (!turns.empty()) run_next();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 5, 6}));
    EXPECT_FALSE(window->busy());
    submit(8);  // after close: dropped
    EXPECT_TRUE(turns.empty());
    EXPECT_EQ(alive.use_count(), 1);
}

// Answers made without a task of their own (refusals) that wait behind
// others waiting are merged into them: one place in the backlog, their
// bytes counted, written in order with one write; those that find a free
// slot start at once.
TEST(McpServer, WaitingAnswersShareOnePlace) {
    std::deque<rt::Task> turns;
    std::vector<std::string> written;
    auto window = std::make_shared<RequestWindow>(RequestWindow::Limits{1, 2, 100},
                                                  [&turns](rt::Task& t) { turns.push_back(std::move(t)); }, [] {});
    auto answer = [&](std::string line) {
        window->submit(RequestTask{{}, CancelToken(), line.size() + 1, SecretString(line),
                                   [&written](std::string_view lines) { written.emplace_back(lines); }});
    };
    answer("a");  // a free slot
    for (const char* line : {"b", "c", "d"}) answer(line);
    EXPECT_EQ(turns.size(), 1u);
    EXPECT_FALSE(window->full());  // one place of two, 6 bytes of 100
    window->submit(RequestTask{[] {}, CancelToken(), 90});
    answer("e");  // behind a request: a place of its own
    EXPECT_TRUE(window->full());
    while (!turns.empty()) {
        rt::Task turn = std::move(turns.front());
        turns.pop_front();
        turn();
    }
    EXPECT_EQ(written, (std::vector<std::string>{"a", "b\nc\nd", "e"}));
    EXPECT_FALSE(window->busy());
}

// With no thread to be had, a turn keeps its slot and waits for the
// session's own thread (serve_turns) or a thread whose turn ends: the
// thread that submits never runs one. A chain of 1,000 waiting requests
// runs one after another at the same depth of stack, each end waking the
// reader as it comes, and close() ends the session's thread.
TEST(McpServer, TurnsWithoutAThreadWaitForOne) {
    const auto no_thread = [](rt::Task&) {
        throw CliError::general("Cannot start a thread: Resource temporarily unavailable");
    };
    std::atomic<int> ended{0};
    std::vector<int> ended_when_run;
    auto window = std::make_shared<RequestWindow>(RequestWindow::Limits{1, 1024, std::size_t(4) << 20}, no_thread,
                                                  [&ended] { ++ended; });
    std::vector<std::uintptr_t> depths;
    const auto depth = [&depths] {
        char here = 0;
        depths.push_back(reinterpret_cast<std::uintptr_t>(&here));
    };
    const std::thread::id submitter = std::this_thread::get_id();
    std::atomic<bool> ran_in_submitter{false};
    constexpr int kWaiting = 1000;
    std::promise<void> queued;
    window->submit(RequestTask{[&] {
                                   for (int i = 0; i < kWaiting; ++i) {
                                       window->submit(RequestTask{[&] {
                                                                      depth();
                                                                      ended_when_run.push_back(ended);
                                                                  },
                                                                  CancelToken(), 10});
                                   }
                                   queued.set_value();
                               },
                               CancelToken(), 10});
    window->submit(RequestTask{[&] { ran_in_submitter = std::this_thread::get_id() == submitter; }, CancelToken(), 10});
    EXPECT_EQ(ended, 0) << "no turn ran in the submitting thread";
    std::thread session([&window] { window->serve_turns(); });
    queued.get_future().wait();
    while (ended < kWaiting + 2) std::this_thread::yield();
    window->close();
    session.join();
    EXPECT_FALSE(ran_in_submitter);
    ASSERT_EQ(depths.size(), std::size_t(kWaiting));
    for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(ended_when_run[i], i + 2) << i;  // woken before the next ran
    const auto [low, high] = std::minmax_element(depths.begin(), depths.end());
    EXPECT_LT(*high - *low, 512u);
    EXPECT_FALSE(window->busy());
}

// A turn that found no thread waits in line, and the first thread that
// frees takes the oldest such turn, before a request let in later; a turn
// still without a thread at close() goes unrun.
TEST(McpServer, AFreedThreadTakesTheOldestTurnWithoutOne) {
    bool threads = false;
    std::deque<rt::Task> turns;
    std::vector<int> ran;
    auto window = std::make_shared<RequestWindow>(
        RequestWindow::Limits{3, 10, 100},
        [&](rt::Task& t) {
            if (!threads) throw CliError::general("Cannot start a thread: Resource temporarily unavailable");
            turns.push_back(std::move(t));
        },
        [] {});
    auto submit = [&](int n) { window->submit(RequestTask{[&ran, n] { ran.push_back(n); }, CancelToken(), 10}); };
    threads = true;
    submit(1);  // a thread at once
    threads = false;
    submit(2);
    submit(3);  // both hold a slot, waiting for a thread
    submit(4);  // waits for a slot
    ASSERT_EQ(turns.size(), 1u);
    threads = true;  // the thread of 1 is free once its turn ends
    auto run_next = [&turns] {
        rt::Task turn = std::move(turns.front());
        turns.pop_front();
        turn();
    };
    run_next();  // 1: its thread takes 2, and its slot lets 4 in behind 3
    EXPECT_EQ(ran, (std::vector<int>{1}));
    ASSERT_EQ(turns.size(), 1u);
    while (!turns.empty()) run_next();  // each end hands the next its thread
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(window->busy());

    threads = false;
    submit(5);
    EXPECT_TRUE(window->busy());
    window->close();  // 5 never got a thread
    EXPECT_FALSE(window->busy());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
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
