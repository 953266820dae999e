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
// exception there.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
    using R = std::invoke_result_t<F&>;
    using Out = std::optional<detail::Slot<R>>;
    auto initiation = [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // The handler stays here until the pool has taken the task: when no
        // thread can start, the awaiting coroutine gets the error (thrown out
        // of the initiation it would end the worker thread, and the process).
        auto held = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        try {
            blocking_pool().post([fn = std::move(fn), held, work]() mutable {
                auto out = detail::capture(fn);
                auto ex = work.get_executor();
                BlockingPool::idle_from_here();
                // The guard travels with the completion: released on the
                // runtime's thread, never here after the runtime may be gone.
                asio::post(ex, [held, out = std::move(out), work = std::move(work)]() mutable {
                    std::move(**held)(out.error, std::move(out.value));
                    work.reset();
                });
            });
        } catch (...) {
            asio::post(work.get_executor(), [held, error = std::current_exception(), work]() mutable {
                std::move(**held)(error, Out{});
                work.reset();
            });
        }
    };
    Out out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Out)>(
        initiation, asio::use_awaitable, std::move(f));
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace qvl::rt
