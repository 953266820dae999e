#pragma once
// The pool that runs blocking work (stdin, HTTP, file I/O, lock polling) off
// the runtime's worker threads. Threads start on demand, so a task does not
// wait behind another one that blocks, up to a limit: with `max_threads`
// threads running (512 for the process's pool), or when the system refuses a
// new thread while others run, a task waits in the queue until a running one
// ends. A task that waits for another task's result can therefore deadlock
// only past that limit. A thread started for a task runs that task, never an
// older one waiting in the queue; a thread counts itself idle before its
// finished task is released, or as the task hands its result back, so a
// task let in by that release or result (the next MCP request, when the task
// held a slot in flight; the caller's next call) takes this thread instead
// of a new one. At shutdown a task that does not end in time is abandoned
// rather than joined.
//
// This header is free of Asio: synchronous code may use spawn_blocking to run
// work side by side (one task per lease check).
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qvl::rt {

// A move-only void() callable.
class Task {
public:
    Task() = default;
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, Task>)
    Task(F f) : p_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT(google-explicit-constructor)
    void operator()() { p_->run(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Model final : Concept {
        explicit Model(F g) : f(std::move(g)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Concept> p_;
};

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512);
    // Stops the pool without waiting; running tasks are abandoned.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues t; after shutdown the task is dropped unrun. Throws CliError when
    // no thread can be started at all.
    void post(Task t);

    // As post, but only when a thread takes t at once: an idle one, or one
    // started for it. Otherwise throws CliError ("Cannot start a thread: {}")
    // and t stays the caller's, who can hand it to a thread of its own
    // instead of letting it wait behind tasks that may never end. After
    // shutdown t is dropped.
    void post_now(Task& t);

    // Stops taking work, drops queued tasks that wait for a thread (those
    // already handed to one, new or idle, still run) and waits until the
    // running ones end or the deadline passes. Returns true when no task was
    // left running.
    bool shutdown(std::chrono::steady_clock::time_point deadline);

    // Called by a task on its last step, the hand-back of its result: its
    // thread counts itself idle now, so a task its caller posts at once is
    // handed to this thread rather than to a new one. Nothing on another
    // thread.
    static void idle_from_here() noexcept;

    struct State;  // shared with the pool's threads

private:
    void enqueue(Task& t, bool at_once);

    std::shared_ptr<State> s_;
};

// The process's pool.
BlockingPool& blocking_pool();

namespace detail {

template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The result of a call (std::monostate for void) or the exception it threw.
template <class R>
struct Outcome {
    std::exception_ptr error;
    std::optional<Slot<R>> value;
};

template <class F>
Outcome<std::invoke_result_t<F&>> capture(F& f) {
    Outcome<std::invoke_result_t<F&>> out;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            out.value.emplace();
        } else {
            out.value.emplace(f());
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

}  // namespace detail

// Runs f on the process's pool; the future carries its result or exception.
template <class F>
auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    blocking_pool().post([f = std::move(f), promise = std::move(promise)]() mutable {
        auto out = detail::capture(f);
        BlockingPool::idle_from_here();
        if (out.error) {
            promise.set_exception(out.error);
        } else if constexpr (std::is_void_v<R>) {
            promise.set_value();
        } else {
            promise.set_value(std::move(*out.value));
        }
    });
    return future;
}

}  // namespace qvl::rt
