#include "platform/blocking_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"

namespace qvl::rt {

namespace {
// An idle thread ends after this long without work.
constexpr auto kKeepAlive = std::chrono::seconds(10);
}  // namespace

struct BlockingPool::State {
    std::mutex m;
    std::condition_variable work;
    std::condition_variable done;
    std::deque<Task> queue;
    // Tasks handed to threads being started, one each: a new thread runs the
    // task it was started for, never an older one that waits in the queue.
    std::deque<Task> starting;
    std::size_t max_threads = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

// The pool of this thread's running task, until it counts itself idle.
thread_local BlockingPool::State* t_running_for = nullptr;

void worker(std::shared_ptr<BlockingPool::State> s) {
    std::unique_lock lk(s->m);
    Task t = std::move(s->starting.front());
    s->starting.pop_front();
    while (t) {
        lk.unlock();
        t_running_for = s.get();
        t();
        // Idle before the task goes (or already as it handed its result
        // back): what it holds (an MCP request's slot in flight) may let the
        // next task in, which this thread then takes rather than a new one.
        BlockingPool::idle_from_here();
        t = Task();  // release what the task holds outside the lock
        lk.lock();
        const bool woke = s->work.wait_for(lk, kKeepAlive, [&] { return !s->queue.empty() || s->stopping; });
        --s->idle;
        if (woke && !s->queue.empty()) {
            t = std::move(s->queue.front());
            s->queue.pop_front();
        }
    }
    --s->threads;
    s->done.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : s_(std::make_shared<State>()) {
    s_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::steady_clock::now()); }

void BlockingPool::post(Task t) { enqueue(t, false); }

void BlockingPool::post_now(Task& t) { enqueue(t, true); }

void BlockingPool::enqueue(Task& t, bool at_once) {
    std::unique_lock lk(s_->m);
    if (s_->stopping) {
        t = Task();
        return;
    }
    // Every queued task gets an idle thread of its own, or a new one.
    if (s_->queue.size() < s_->idle) {
        s_->queue.push_back(std::move(t));
        s_->work.notify_one();
        return;
    }
    std::string failure;
    if (s_->threads < s_->max_threads) {
        s_->starting.push_back(std::move(t));
        // The thread's own record takes memory too: without it the task is
        // back with its caller as when the system refuses the thread.
        int error = 0;
        try {
            platform::start_detached_thread([s = s_] { worker(s); });
            ++s_->threads;
            return;
        } catch (const std::system_error& e) {
            error = e.code().value();
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
        }
        t = std::move(s_->starting.back());
        s_->starting.pop_back();
        failure = platform::thread_start_failure(error);
    }
    if (s_->threads > 0 && !at_once) {
        s_->queue.push_back(std::move(t));  // taken when a running task ends
        return;
    }
    if (failure.empty())
        failure = "the limit of " + std::to_string(s_->max_threads) + " threads of the blocking pool is reached";
    lk.unlock();
    CliError e = CliError::general("Cannot start a thread: " + failure);
    if (platform::names_memory(failure)) e.os_error = ENOMEM;  // a shortage, as any other
    throw e;
}

bool BlockingPool::shutdown(std::chrono::steady_clock::time_point deadline) {
    std::deque<Task> dropped;
    std::unique_lock lk(s_->m);
    s_->stopping = true;
    // The idle threads take the queue's front: those tasks are handed over
    // already and run; the ones behind them wait for a thread and go.
    const auto taken = s_->queue.begin() + static_cast<std::ptrdiff_t>(std::min(s_->queue.size(), s_->idle));
    dropped.insert(dropped.end(), std::make_move_iterator(taken), std::make_move_iterator(s_->queue.end()));
    s_->queue.erase(taken, s_->queue.end());
    s_->work.notify_all();
    bool finished = s_->done.wait_until(lk, deadline, [&] { return s_->threads == 0; });
    lk.unlock();
    return finished;
}

void BlockingPool::idle_from_here() noexcept {
    if (State* s = t_running_for) {
        t_running_for = nullptr;
        std::lock_guard hold(s->m);
        ++s->idle;
    }
}

BlockingPool& blocking_pool() {
    // Never destroyed: an abandoned task may still run while the process ends.
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

}  // namespace qvl::rt
