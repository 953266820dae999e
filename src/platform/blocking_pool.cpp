#include "platform/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "error/error.hpp"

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
    std::size_t max_threads = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> s) {
    std::unique_lock lk(s->m);
    for (;;) {
        if (s->queue.empty() && !s->stopping) {
            ++s->idle;
            bool woke = s->work.wait_for(lk, kKeepAlive, [&] { return !s->queue.empty() || s->stopping; });
            --s->idle;
            if (!woke) break;
        }
        if (s->queue.empty()) break;  // stopping
        Task t = std::move(s->queue.front());
        s->queue.pop_front();
        lk.unlock();
        t();
        t = Task();  // release what the task holds outside the lock
        lk.lock();
    }
    --s->threads;
    s->done.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : s_(std::make_shared<State>()) {
    s_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::steady_clock::now()); }

void BlockingPool::post(Task t) {
    std::unique_lock lk(s_->m);
    if (s_->stopping) return;
    s_->queue.push_back(std::move(t));
    // Every queued task gets an idle thread of its own, or a new one.
    if (s_->queue.size() <= s_->idle) {
        s_->work.notify_one();
        return;
    }
    if (s_->threads >= s_->max_threads) return;
    try {
        std::thread(worker, s_).detach();
        ++s_->threads;
    } catch (const std::system_error& e) {
        if (s_->threads == 0) {
            s_->queue.pop_back();
            throw CliError::general("Cannot start a thread: " + e.code().message());
        }
    }
}

bool BlockingPool::shutdown(std::chrono::steady_clock::time_point deadline) {
    std::deque<Task> dropped;
    std::unique_lock lk(s_->m);
    s_->stopping = true;
    dropped.swap(s_->queue);
    s_->work.notify_all();
    bool finished = s_->done.wait_until(lk, deadline, [&] { return s_->threads == 0; });
    lk.unlock();
    return finished;
}

BlockingPool& blocking_pool() {
    // Never destroyed: an abandoned task may still run while the process ends.
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

}  // namespace qvl::rt
