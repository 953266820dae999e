/*
 * Runs one io_context on detached, counted threads and ends them within a deadline. start() counts
 * a thread in before launching it, the thread counts itself out when run() returns, and shutdown()
 * waits for zero before it turns to the blocking pool. If either wait fails, the destructor keeps
 * the io_context allocated.
 */
#include "commands/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/signals.hpp"

namespace qvl::rt {

// Worker threads are detached and counted, so shutdown can give up on one
// that is stuck in a handler instead of joining it.
struct Runtime::Workers {
    std::mutex m;
    std::condition_variable done;
    std::size_t running = 0;
};

Runtime::Runtime(BlockingPool& pool) : pool_(pool), ioc_(new asio::io_context()), workers_(std::make_shared<Workers>()) {}

Runtime::~Runtime() {
    if (guard_) shutdown(std::chrono::milliseconds(0));
    if (!abandoned_) delete ioc_;
}

void Runtime::start(std::size_t workers) {
    guard_.emplace(asio::make_work_guard(*ioc_));
    for (std::size_t i = 0; i < (workers == 0 ? 1 : workers); ++i) {
        {
            std::lock_guard lk(workers_->m);
            ++workers_->running;
        }
        auto finished = [](const std::shared_ptr<Workers>& w) {
            std::lock_guard lk(w->m);
            --w->running;
            w->done.notify_all();
        };
        try {
            // The thread owns a share of the counter block, so the mutex stays valid even if the
            // Runtime is destroyed first.
            platform::start_detached_thread([ioc = ioc_, w = workers_, finished] {
                ioc->run();
                finished(w);
            });
        } catch (...) {
            // No thread exists to count itself out, so the increment is undone here; shutdown()
            // would otherwise wait out its limit.
            finished(workers_);
            throw;
        }
    }
}

bool Runtime::shutdown(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    guard_.reset();
    ioc_->stop();
    bool workers_done;
    {
        std::unique_lock lk(workers_->m);
        workers_done = workers_->done.wait_until(lk, deadline, [&] { return workers_->running == 0; });
    }
    // The pool gets the same absolute deadline, so time the workers used is not granted twice.
    bool pool_done = pool_.shutdown(deadline);
    abandoned_ = abandoned_ || !workers_done || !pool_done;
    return workers_done && pool_done;
}

}  // namespace qvl::rt
