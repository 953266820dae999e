#pragma once
// Cooperative cancellation shared by every wait of the program: HTTP requests,
// gate polling, device-flow and relay polling. A token is cancelled once, with
// the number of the signal that caused it (0 when no signal did).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qvl {

class CancelToken {
public:
    CancelToken();

    // Cancels the token; later calls keep the first signal number.
    void cancel(int signal = 0) const;
    bool cancelled() const noexcept;
    // Signal number given to the first cancel(), 0 when none or not cancelled.
    int signal() const noexcept;

    // Sleeps up to d; returns true when the token was cancelled before or meanwhile.
    bool wait_for(std::chrono::milliseconds d) const;

    // Runs f once when the token is cancelled (at once when it already is).
    // The callback runs on the cancelling thread under the token's lock: it must
    // not block nor call back into the token.
    // Returns an id for remove_callback.
    std::uint64_t on_cancel(std::function<void()> f) const;
    void remove_callback(std::uint64_t id) const;

    // A token that is never cancelled.
    static const CancelToken& none();

    // A token for work whose client may give up on it (an MCP request): its
    // cancellation stops every call not yet made and aborts reads in flight,
    // but a call that may change something (spares_writes) runs to its end
    // once sent, so nothing is left half done.
    static CancelToken sparing_writes();
    bool spares_writes() const noexcept;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// Registers a callback for the lifetime of the guard.
class CancelCallback {
public:
    CancelCallback(const CancelToken& t, std::function<void()> f) : t_(t), id_(t.on_cancel(std::move(f))) {}
    ~CancelCallback() { t_.remove_callback(id_); }
    CancelCallback(const CancelCallback&) = delete;
    CancelCallback& operator=(const CancelCallback&) = delete;
private:
    CancelToken t_;
    std::uint64_t id_;
};

}  // namespace qvl
