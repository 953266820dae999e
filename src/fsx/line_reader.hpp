#pragma once
// Lines of a byte stream (the MCP server's standard input), one at a time,
// each in wiped memory: requests may carry secrets. A line longer than the
// reader's limit is never held: its bytes are dropped as they arrive, up to
// its line feed. Another thread can stop the reader while it waits, or wake
// it while it waits for something else than input (wait_for_wake). Every
// wait also watches an output of the caller's, whose reader leaving stops
// the reader at once.
#include <atomic>
#include <cstddef>
#include <string_view>

#include "platform/files.hpp"
#include "platform/wakeup.hpp"

namespace qvl::fsx {

class LineReader {
public:
    // NoMemory: the line needed more memory than the system would give; it
    // is skipped like a line past the limit.
    enum class Status { Line, TooLong, NoMemory, End };
    struct Next {
        Status status;
        // The line (Status::Line), or the part of a refused line read so far
        // (TooLong, NoMemory): the caller may look for its id.
        std::string_view line;
    };

    // Reads fd (which stays the caller's); a line may hold up to max_line
    // bytes before its line feed. The buffer starts small, grows with the
    // line it holds and shrinks again once a long line is gone, so memory
    // is only taken as bytes arrive. `output` (the caller's, -1: none) is
    // watched in every wait: once it reports an error or a hang-up (the
    // write end of a pipe whose reader left, a closed socket or terminal;
    // a regular file never does) the reader stops as by stop() and
    // output_gone() is true.
    LineReader(int fd, std::size_t max_line, int output = -1);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed (and a carriage return before it),
    // valid until the next call, which wipes it; a last line without a line
    // feed still counts. TooLong as soon as a line is known to pass the limit,
    // NoMemory as soon as the buffer cannot grow for it, each with the part
    // read so far (the next call wipes it and skips the rest of the line). End at the end of input (a descriptor not open
    // for reading when the reader was made has none), and once stop() was
    // called. A read error throws "I/O error: {}", also EBADF once the
    // descriptor was closed under the reader: never the end of input.
    Next next();

    // Makes a next() waiting in another thread, and every later one, give
    // End. Safe from any thread, any number of times.
    void stop() noexcept;

    // Waits without reading until wake() or stop() is called, timeout_ms
    // passes (-1: no limit), the watched output goes or, when watch_input,
    // the input hangs up or fails (unread input does not end the wait). True
    // after a wake(); false otherwise. A wake() made while nobody waited ends
    // the next wait at once.
    bool wait_for_wake(bool watch_input = true, int timeout_ms = -1);
    bool stopped() const noexcept { return stopped_; }
    // Whether the watched output was seen gone (the reader is then stopped).
    bool output_gone() const noexcept { return output_gone_; }
    // Ends a wait_for_wake(); next() is not disturbed. Safe from any thread.
    void wake() noexcept;

private:
    struct Polled {
        short input;  // the input's revents
        short wake;   // the eventfd's
    };
    Polled poll_once(int input_fd, short input_events, int timeout_ms);
    bool wait_for_input();
    bool grow() noexcept;
    void compact() noexcept;
    void drop(std::size_t from, std::size_t to) noexcept;
    Next skip_line(Status why) noexcept;

    int fd_;
    std::size_t max_line_;
    std::size_t max_capacity_;   // room for a line at the limit and one more read
    std::size_t capacity_ = 0;   // bytes mapped at buf_
    char* buf_ = nullptr;
    std::size_t start_ = 0;      // first byte not yet handed out
    std::size_t end_ = 0;        // end of the bytes read
    std::size_t scan_ = 0;       // no line feed from start_ to here
    std::size_t handed_ = 0;     // the last line handed out starts here (wiped by the next call)
    std::size_t high_ = 0;       // bytes of the mapping ever written
    bool eof_ = false;
    bool skipping_ = false;      // dropping the rest of a line that was refused
    int output_;                 // watched in each wait; -1: none
    platform::Wakeup wake_;      // made readable by stop() and wake()
    std::atomic<bool> stopped_{false};
    std::atomic<bool> output_gone_{false};
};

}  // namespace qvl::fsx
