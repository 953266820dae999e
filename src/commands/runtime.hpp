#pragma once
// The asynchronous runtime: one io_context run by kWorkers threads, and the
// blocking pool. Only the entry and the command runner include this
// header; other code stays synchronous and free of Asio.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/blocking_pool.hpp"

namespace qvl::rt {

// The workers do no work of their own: a command's coroutine only awaits
// blocking calls on the pool, and mcp holds one worker to watch stdout,
// ending that watch before the body resumes. One is enough, whatever the
// machine's processors; each more costs a stack of address space.
inline constexpr std::size_t kWorkers = 1;

class Runtime {
public:
    // `pool` is the blocking pool that shutdown waits for.
    explicit Runtime(BlockingPool& pool = blocking_pool());
    // Leaves the io_context behind when work was abandoned, so that a late
    // task never touches freed memory.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the worker threads; throws std::system_error when it cannot.
    void start(std::size_t workers = kWorkers);

    asio::io_context& context() { return *ioc_; }

    // Runs the coroutine on the workers and blocks the calling thread until
    // it ends; its exception is rethrown here. Completed on the workers, not
    // through asio's system context (asio::use_future): that one starts two
    // threads per processor on first use and, when one cannot start, waits
    // for ever on the others.
    template <class T>
    T block_on(asio::awaitable<T> a) {
        auto done = std::make_shared<std::promise<T>>();
        std::future<T> result = done->get_future();
        asio::co_spawn(*ioc_, std::move(a), [done](std::exception_ptr e, auto&&... value) {
            if (e)
                done->set_exception(e);
            else
                done->set_value(std::move(value)...);
        });
        return result.get();
    }

    // Stops the workers, then gives them and the blocking pool until `limit`
    // has passed. Returns true when nothing was left running.
    bool shutdown(std::chrono::milliseconds limit = std::chrono::seconds(1));

private:
    struct Workers;
    BlockingPool& pool_;
    asio::io_context* ioc_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::shared_ptr<Workers> workers_;
    bool abandoned_ = false;
};

// Runs a blocking call on the blocking pool and resumes the awaiting
// coroutine on its own executor with the result, or rethrows the call's
// exception there. Everything the completion needs is allocated before the
// call runs: the finished task only cancels a timer wait armed at the
// start, which allocates nothing, so a result (a warning that a lease stays
// valid, say) is never lost for want of memory to hand it back.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
    using R = std::invoke_result_t<F&>;
    struct State {
        explicit State(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer done;
        detail::Outcome<R> out;
        std::exception_ptr not_started;
    };
    auto state = std::make_shared<State>(co_await asio::this_coro::executor);
    auto initiation = [](auto handler, std::shared_ptr<State> st, F fn) {
        // The wait is armed before the task can end; its completion carries
        // the guard that keeps the runtime up while the task runs.
        st->done.async_wait([handler = std::move(handler), st](const std::error_code&) mutable {
            std::move(handler)();
        });
        try {
            blocking_pool().post([fn = std::move(fn), st]() mutable {
                st->out = detail::capture(fn);
                st->done.cancel();
            });
        } catch (...) {
            // No thread to run it: the awaiting coroutine gets the error.
            st->not_started = std::current_exception();
            st->done.cancel();
        }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable, state,
                                                                        std::move(f));
    if (state->not_started) std::rethrow_exception(state->not_started);
    if (state->out.error) std::rethrow_exception(state->out.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*state->out.value);
}

}  // namespace qvl::rt
