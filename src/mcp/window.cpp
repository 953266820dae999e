#include "mcp/window.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "error/error.hpp"

namespace qvl::mcp {

RequestWindow::RequestWindow(Limits limits, std::function<void(rt::Task&)> start, std::function<void()> ended)
    : limits_(limits), start_(std::move(start)), ended_(std::move(ended)) {}

namespace {

// A slot's turn: one request on one thread. The slot passes on when the turn
// goes, which the blocking pool does after its thread counted itself idle,
// so the request it lets in takes that thread rather than a new one.
class Turn {
public:
    Turn(std::shared_ptr<RequestWindow> window, RequestTask request)
        : window_(std::move(window)), request_(std::move(request)) {}
    Turn(Turn&&) noexcept = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (window_) window_->pass_on();
    }
    void operator()() {
        request_.perform();
        // Its request goes (wiped) before the slot passes on.
        request_.run = rt::Task();
        request_.lines = SecretString();
        request_.write = nullptr;
    }

private:
    std::shared_ptr<RequestWindow> window_;
    RequestTask request_;
};

}  // namespace

void RequestWindow::hand_over(rt::Task turn) {
    {
        std::lock_guard lock(m_);
        if (!unstarted_.empty()) {
            if (turn) unstarted_.push_back(std::move(turn));
            turn = std::move(unstarted_.front());
            unstarted_.pop_front();
            if (!unstarted_.empty()) turn_waits_.notify_one();
        }
    }
    if (!turn) return;
    try {
        start_(turn);
        return;
    } catch (const CliError&) {
        // No thread now: it waits, first in line, for the next one free.
    }
    std::unique_lock lock(m_);
    if (closed_) {
        lock.unlock();
        turn = rt::Task();  // the session is over: dropped unrun, its slot passed on
        return;
    }
    unstarted_.push_front(std::move(turn));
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
            unstarted_.pop_front();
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
                waiting_.back().lines.push_back('\n');
                waiting_.back().lines.append(request.lines.view());
                waiting_.back().bytes += bytes;
            } else {
                waiting_.push_back(std::move(request));
            }
            waiting_bytes_ += bytes;
            return;
        }
        ++running_;
    }
    hand_over(Turn(shared_from_this(), std::move(request)));
}

void RequestWindow::pass_on() noexcept {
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
    try {
        hand_over(next ? rt::Task(Turn(shared_from_this(), std::move(*next))) : rt::Task());
    } catch (...) {
        // memory: that request goes unanswered, its turn passes on as it goes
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

void RequestWindow::drop_cancelled() {
    std::deque<RequestTask> dropped;  // goes after the lock: a request's end takes other locks
    std::lock_guard lock(m_);
    const auto cancelled = [](const RequestTask& r) { return r.cancel.cancelled(); };
    if (std::none_of(waiting_.begin(), waiting_.end(), cancelled)) return;
    std::deque<RequestTask> kept;
    for (RequestTask& r : waiting_) {
        if (cancelled(r)) {
            waiting_bytes_ -= r.bytes;
            dropped.push_back(std::move(r));
        } else {
            kept.push_back(std::move(r));
        }
    }
    waiting_.swap(kept);
}

void RequestWindow::close() {
    // Dropped after the lock: a turn that goes passes its slot on.
    std::deque<RequestTask> dropped;
    std::deque<rt::Task> unstarted;
    std::lock_guard lock(m_);
    closed_ = true;
    dropped.swap(waiting_);
    waiting_bytes_ = 0;
    unstarted.swap(unstarted_);
    turn_waits_.notify_all();
}

}  // namespace qvl::mcp
