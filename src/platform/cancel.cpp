/*
 * Copies of a token share one State, so cancelling through one copy is seen through the others.
 * cancel() sets the flag under the mutex, wakes the sleepers in wait_for() and runs the registered
 * callbacks, while cancelled() and signal() read atomics without locking. on_cancel() checks the
 * flag under that same mutex, so a callback is either registered in time or run by on_cancel()
 * itself.
 */
#include "platform/cancel.hpp"

#include <atomic>
#include <vector>

namespace qvl {

struct CancelToken::State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
    std::atomic<int> signal{0};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    bool spares_writes = false;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

void CancelToken::cancel(int signal) const {
    // Callbacks run under the lock so that remove_callback() returns only once
    // a running callback has finished with whatever it points at.
    std::lock_guard lk(s_->m);
    if (s_->cancelled.load()) return;
    // Stored before the flag, so that a signal() reading without the lock finds the number once it
    // sees the flag set.
    s_->signal.store(signal);
    s_->cancelled.store(true);
    s_->cv.notify_all();
    for (auto& [id, f] : s_->callbacks) f();
    s_->callbacks.clear();
}

bool CancelToken::cancelled() const noexcept { return s_->cancelled.load(); }

int CancelToken::signal() const noexcept { return s_->cancelled.load() ? s_->signal.load() : 0; }

bool CancelToken::wait_for(std::chrono::milliseconds d) const {
    std::unique_lock lk(s_->m);
    return s_->cv.wait_for(lk, d, [&] { return s_->cancelled.load(); });
}

std::uint64_t CancelToken::on_cancel(std::function<void()> f) const {
    {
        std::lock_guard lk(s_->m);
        if (!s_->cancelled.load()) {
            auto id = s_->next_id++;
            s_->callbacks.emplace(id, std::move(f));
            return id;
        }
    }
    // Runs on the caller's thread with the lock already released. Ids start at 1, so the 0
    // returned here makes remove_callback() do nothing.
    f();
    return 0;
}

void CancelToken::remove_callback(std::uint64_t id) const {
    if (id == 0) return;
    std::lock_guard lk(s_->m);
    s_->callbacks.erase(id);
}

CancelToken CancelToken::sparing_writes() {
    CancelToken t;
    t.s_->spares_writes = true;
    return t;
}

bool CancelToken::spares_writes() const noexcept { return s_->spares_writes; }

const CancelToken& CancelToken::none() {
    static const CancelToken t;
    return t;
}

}  // namespace qvl
