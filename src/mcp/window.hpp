#pragma once
// The requests of one MCP session between their reading and their end: at
// most a window of them run at once, the rest wait in arrival order in a
// backlog bounded in number and bytes. A client that reads no answers fills
// the window, then the backlog, and only then stops the reader, so its
// notifications (cancellations above all) are read and acted on while the
// server's threads and memory stay flat.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/cancel.hpp"
#include "platform/secure.hpp"

namespace qvl::mcp {

// A request ready to run: its task (which never throws, and which checks its
// token itself before any work), its token and the bytes it holds (its line
// as parsed). Or answers made without a task of their own (the refusals of
// lines): no `run`, their lines (each with its line feed) and `write`, which
// writes them (never throws). Answers that wait behind others waiting are
// merged into them (their lines joined by line feeds, the last without one),
// so they cost the backlog their bytes, not a place each.
struct RequestTask {
    rt::Task run;
    CancelToken cancel;
    std::size_t bytes = 0;
    SecretString lines{};
    std::function<void(std::string_view lines)> write{};

    // Runs the task, or writes the answers.
    void perform() {
        if (run) {
            run();
        } else {
            write(lines.view());
        }
    }
};

class RequestWindow : public std::enable_shared_from_this<RequestWindow> {
public:
    struct Limits {
        std::size_t running;        // requests run or await their answer's write at once
        std::size_t waiting;        // requests wait for a slot; the backlog is full at this many
        std::size_t waiting_bytes;  // ... or once their lines hold this many bytes
    };

    // `start` hands a slot's turn to a thread at once, or throws (no thread
    // is free and none can be started, or there is no memory to start one)
    // and leaves the turn with its caller; such a turn keeps its slot and waits, in order, for the
    // next thread that frees: one whose turn ends, or the thread that runs
    // serve_turns(). `ended` is called after each turn, on the thread that
    // ran it. The thread that submits never runs a turn.
    RequestWindow(Limits limits, std::function<void(rt::Task&)> start, std::function<void()> ended);

    // Runs the request in a free slot, or queues it behind those waiting
    // (after close(): drops it unrun). Throws std::bad_alloc, the request
    // not taken in, when there is no memory for it. A slot whose request has ended goes to
    // the oldest waiting one, so a freed slot never sits idle while requests
    // wait.
    void submit(RequestTask request);

    // Runs, one after another, the turns that found no thread, until
    // close(): the session's own thread, there from its start, so a turn
    // always has a thread to wait for, whatever the system grants later.
    void serve_turns();

    // Whether the backlog is full: the reader stops reading until a request
    // ends. One line alone may pass the byte bound, since it is read whole
    // before it is counted.
    bool full() const;
    // Whether a request runs or waits.
    bool busy() const;
    // Drops the waiting requests whose token was cancelled: never started,
    // never answered. Allocates nothing.
    void drop_cancelled() noexcept;
    // Drops every waiting request and every turn still without a thread,
    // unrun; from now on none starts, and serve_turns() returns. Allocates
    // nothing: it runs when the session ends, however it ends.
    void close() noexcept;

    // The end of a slot's turn: the slot goes to the oldest waiting request,
    // or back. Called by the turn itself, on the thread that is then free.
    void pass_on() noexcept;

private:
    // Hands `turn` (or, when it is empty, the oldest turn without a thread)
    // to a thread; the oldest turn without a thread goes first.
    void hand_over(rt::Task turn) noexcept;
    // The last waiting request when `which` holds for it, taken out.
    std::optional<RequestTask> take_back_if(bool (*which)(const RequestTask&)) noexcept;

    const Limits limits_;
    const std::function<void(rt::Task&)> start_;
    const std::function<void()> ended_;
    mutable std::mutex m_;
    std::condition_variable turn_waits_;
    std::size_t running_ = 0;
    std::deque<RequestTask> waiting_;
    std::size_t waiting_bytes_ = 0;
    std::vector<rt::Task> unstarted_;  // turns that hold a slot and wait for a thread (oldest first)
    bool closed_ = false;
};

}  // namespace qvl::mcp
