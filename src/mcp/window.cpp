#include "mcp/window.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>


namespace qvl::mcp {

// Moved and swapped in the backlog without a way to fail (drop_cancelled).
static_assert(std::is_nothrow_move_constructible_v<RequestTask> && std::is_nothrow_move_assignable_v<RequestTask>);

RequestWindow::RequestWindow(Limits limits, std::function<void(rt::Task&)> start, std::function<void()> ended)
    : limits_(limits), start_(std::move(start)), ended_(std::move(ended)) {
    // A turn waits there with its slot held, so the slots bound it: a turn
    // that finds no thread never needs memory to wait.
    unstarted_.reserve(limits_.running);
}

namespace {

// A slot's turn: one request on one thread. The slot passes on when the turn
// goes, which the blocking pool does after its thread counted itself idle,
// so the request it lets in takes that thread rather than a new one.
// Its request is put in only once the turn has its memory (make_turn), so a
// turn that cannot be made leaves the request with its caller and holds no
// slot.
class Turn {
public:
    using Held = std::unique_ptr<std::optional<RequestTask>>;
    Turn(std::shared_ptr<RequestWindow> window, Held request)
        : window_(std::move(window)), request_(std::move(request)) {}
    Turn(Turn&&) noexcept = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (window_ && (ran_ || *request_)) window_->pass_on();
    }
    void operator()() {
        (*request_)->perform();
        // Its request goes (wiped) before the slot passes on.
        ran_ = true;
        request_->reset();
    }

private:
    std::shared_ptr<RequestWindow> window_;
    Held request_;
    bool ran_ = false;
};

// The turn of `request`, which it takes only once the turn is made: when
// there is no memory for it, this throws and the request is still the
// caller's.
rt::Task make_turn(std::shared_ptr<RequestWindow> window, RequestTask& request) {
    auto held = std::make_unique<std::optional<RequestTask>>();
    std::optional<RequestTask>& slot = *held;
    rt::Task turn(Turn(std::move(window), std::move(held)));
    slot.emplace(std::move(request));
    return turn;
}

}  // namespace

void RequestWindow::hand_over(rt::Task turn) noexcept {
    {
        std::lock_guard lock(m_);
        if (!unstarted_.empty()) {
            if (turn) unstarted_.push_back(std::move(turn));
            turn = std::move(unstarted_.front());
            unstarted_.erase(unstarted_.begin());
            if (!unstarted_.empty()) turn_waits_.notify_one();
        }
    }
    if (!turn) return;
    try {
        start_(turn);
        return;
    } catch (...) {
        // No thread now (or no memory to start one): it waits, first in
        // line, for the next one free.
    }
    std::unique_lock lock(m_);
    if (closed_) {
        lock.unlock();
        turn = rt::Task();  // the session is over: dropped unrun, its slot passed on
        return;
    }
    unstarted_.insert(unstarted_.begin(), std::move(turn));
    turn_waits_.notify_one();
}

void RequestWindow::serve_turns() {
    for (;;) {
        rt::Task turn;
        {
            std::unique_lock lock(m_);
            turn_waits_.wait(lock, [this] { return closed_ || !unstarted_.empty(); });
            if (unstarted_.empty()) return;
            turn = std::move(unstarted_.front());
            unstarted_.erase(unstarted_.begin());
        }
        turn();
        turn = rt::Task();  // its end (which may hand over the next) before the next runs
    }
}

void RequestWindow::submit(RequestTask request) {
    {
        std::lock_guard lock(m_);
        if (closed_) return;  // the request goes unrun, outside the lock
        if (running_ >= limits_.running) {
            const std::size_t bytes = request.bytes;
            if (!request.run && !waiting_.empty() && !waiting_.back().run) {
                SecretString& lines = waiting_.back().lines;
                // Whole, or the lines as they were; doubling, so that merging
                // many refusals stays linear.
                const std::size_t need = lines.size() + 1 + request.lines.size();
                if (lines.capacity() < need) lines.reserve(std::max(need, 2 * lines.capacity()));
                lines.push_back('\n');
                lines.append(request.lines.view());
                waiting_.back().bytes += bytes;
            } else {
                waiting_.push_back(std::move(request));
            }
            waiting_bytes_ += bytes;
            return;
        }
        ++running_;
    }
    rt::Task turn;
    try {
        turn = make_turn(shared_from_this(), request);
    } catch (...) {
        // No memory for its turn: the slot goes back, and the caller learns
        // that its request did not go in.
        {
            std::lock_guard lock(m_);
            --running_;
        }
        throw;
    }
    hand_over(std::move(turn));
}

void RequestWindow::pass_on() noexcept {
    for (;;) {
        std::optional<RequestTask> next;
        {
            std::lock_guard lock(m_);
            if (closed_ || waiting_.empty()) {
                --running_;
            } else {
                next = std::move(waiting_.front());
                waiting_bytes_ -= next->bytes;
                waiting_.pop_front();
            }
        }
        // This thread is free: it takes the oldest turn without a thread, or
        // the one that the freed slot lets in.
        rt::Task turn;
        if (next) {
            try {
                turn = make_turn(shared_from_this(), *next);
            } catch (...) {
                // No memory for a turn: the request runs here, on this free
                // thread, in the slot it was given, which then passes on.
                next->perform();
                continue;
            }
        }
        hand_over(std::move(turn));
        break;
    }
    ended_();
}

bool RequestWindow::full() const {
    std::lock_guard lock(m_);
    return waiting_.size() >= limits_.waiting || waiting_bytes_ >= limits_.waiting_bytes;
}

bool RequestWindow::busy() const {
    std::lock_guard lock(m_);
    return running_ > 0 || !waiting_.empty();
}

void RequestWindow::drop_cancelled() noexcept {
    // Nothing allocated: the kept requests move forward in order, the
    // cancelled ones to the back, from where they go one at a time, each
    // outside the lock (a request's end takes other locks).
    {
        std::lock_guard lock(m_);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            if (waiting_[i].cancel.cancelled()) continue;
            if (i != kept) std::swap(waiting_[kept], waiting_[i]);
            ++kept;
        }
    }
    // Only this thread adds requests, at the back; one that another thread
    // takes from the front meanwhile was either kept or is cancelled, and a
    // cancelled request never starts its work.
    while (std::optional<RequestTask> gone = take_back_if([](const RequestTask& r) { return r.cancel.cancelled(); })) {
    }
}

std::optional<RequestTask> RequestWindow::take_back_if(bool (*which)(const RequestTask&)) noexcept {
    std::lock_guard lock(m_);
    if (waiting_.empty() || !which(waiting_.back())) return std::nullopt;
    std::optional<RequestTask> gone(std::move(waiting_.back()));
    waiting_bytes_ -= gone->bytes;
    waiting_.pop_back();
    return gone;
}

void RequestWindow::close() noexcept {
    // Dropped one at a time after the lock, allocating nothing: a turn that
    // goes passes its slot on, a request's end takes other locks.
    std::vector<rt::Task> unstarted;
    {
        std::lock_guard lock(m_);
        closed_ = true;
        unstarted.swap(unstarted_);
        turn_waits_.notify_all();
    }
    while (std::optional<RequestTask> gone = take_back_if([](const RequestTask&) { return true; })) {
    }
}

}  // namespace qvl::mcp
