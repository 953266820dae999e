#pragma once
// Calls on the blocking pool that the caller waits for with a limit: a set of
// jobs taken as they finish, and one call with a time limit.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/error.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/cancel.hpp"

namespace qvl::rt {

// Jobs on the blocking pool whose results the caller takes as they finish.
// Dropping the set cancels the jobs still running; each keeps only the
// shared state alive, so an abandoned job never touches freed memory.
template <class T>
class TaskSet {
public:
    using Outcome = std::variant<T, std::exception_ptr>;
    struct Done {
        std::size_t index = 0;
        Outcome outcome;
    };

    TaskSet() = default;
    ~TaskSet() { jobs_.cancel(); }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Runs f(token) on a thread of the pool that takes it at once; the token
    // is cancelled when the set is dropped. A job no thread could take ends
    // at once with the error ("Cannot start a thread: ...").
    template <class F>
    void spawn(F f) {
        const std::size_t index = started_++;
        auto job = [shared = s_, token = jobs_, index, f = std::move(f)]() mutable {
            Outcome out{std::exception_ptr{}};
            try {
                out.template emplace<0>(f(token));
            } catch (...) {
                out = std::current_exception();
            }
            shared->finish(index, std::move(out));
        };
        // A thread takes the job at once or it fails now: one waiting in the
        // queue behind tasks that block would only run out the caller's limit.
        try {
            Task task(std::move(job));
            blocking_pool().post_now(task);
        } catch (...) {
            s_->finish(index, std::current_exception());
        }
    }

    bool pending() const { return taken_ < started_; }

    // The next job to finish, or nothing when the deadline passes first.
    // Throws the interrupted error once `cancel` fires.
    std::optional<Done> next(const CancelToken& cancel, std::chrono::steady_clock::time_point deadline) {
        auto shared = s_;
        // The callback runs under the token's lock: the token is never asked
        // anything while the state's mutex is held.
        CancelCallback wake(cancel, [shared] { shared->wake(); });
        std::optional<Done> got;
        {
            std::unique_lock lock(shared->m);
            shared->cv.wait_until(lock, deadline, [&] { return shared->woken || !shared->done.empty(); });
            if (!shared->done.empty()) {
                got = std::move(shared->done.front());
                shared->done.pop_front();
            }
        }
        if (cancel.cancelled()) throw interrupted_error(cancel.signal(), "Interrupted.");
        if (got) ++taken_;
        return got;
    }

private:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Done> done;
        bool woken = false;

        void finish(std::size_t index, Outcome out) {
            {
                std::lock_guard lock(m);
                done.push_back(Done{index, std::move(out)});
            }
            cv.notify_all();
        }
        void wake() {
            {
                std::lock_guard lock(m);
                woken = true;
            }
            cv.notify_all();
        }
    };

    std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
    CancelToken jobs_;
    std::size_t started_ = 0;
    std::size_t taken_ = 0;
};

// Runs f(token) on the pool and waits until it ends or `limit` passes. Past
// the limit the call's token is cancelled, the call is left to end on its own
// and nothing is returned. The call's exception is rethrown; `cancel` ends the
// wait early with the interrupted error.
template <class F>
auto call_with_time_limit(std::chrono::milliseconds limit, F f, const CancelToken& cancel = CancelToken::none())
    -> std::optional<std::invoke_result_t<F&, const CancelToken&>> {
    using R = std::invoke_result_t<F&, const CancelToken&>;
    TaskSet<R> set;
    set.spawn(std::move(f));
    auto done = set.next(cancel, std::chrono::steady_clock::now() + limit);
    if (!done) return std::nullopt;
    if (auto* e = std::get_if<std::exception_ptr>(&done->outcome)) std::rethrow_exception(*e);
    return std::get<0>(std::move(done->outcome));
}

}  // namespace qvl::rt
