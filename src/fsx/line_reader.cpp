#include "fsx/line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fsx/fsx.hpp"
#include "platform/secure.hpp"

namespace qvl::fsx {

namespace {

constexpr std::size_t kChunk = 65536;
// The buffer's size between long lines.
constexpr std::size_t kInitialBytes = std::size_t(256) << 10;
// A buffer at most this much over its first size is kept after a long line.
constexpr std::size_t kKeepBytes = std::size_t(1) << 20;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// One anonymous mapping that mremap grows as a line needs room and shrinks
// once it is gone: the memory of a line at the limit is taken only while
// such a line is read, and a growth the system refuses is that line's
// failure, not the server's. Growing moves pages, it never copies them.
LineReader::LineReader(int fd, std::size_t max_line, int output)
    : fd_(fd), max_line_(max_line), max_capacity_(round_up(max_line + kChunk, page_size())), output_(output) {
    capacity_ = std::min(kInitialBytes, max_capacity_);
    void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw io_error(IoError(errno));
    buf_ = static_cast<char*>(p);
    // Not open for reading now (stdin closed when the program started is
    // held write-only): no input at all. A descriptor that stops being
    // readable later was closed under the reader, a failure of its own.
    const int flags = ::fcntl(fd_, F_GETFL);
    eof_ = flags < 0 || (flags & O_ACCMODE) == O_WRONLY;
    if (!wake_) {
        ::munmap(buf_, capacity_);
        throw io_error(IoError(wake_.error()));
    }
}

LineReader::~LineReader() {
    secure_zero(buf_, high_);
    ::munmap(buf_, capacity_);
}

void LineReader::stop() noexcept {
    stopped_ = true;
    wake();
}

void LineReader::wake() noexcept { wake_.signal(); }

void LineReader::drop(std::size_t from, std::size_t to) noexcept { secure_zero(buf_ + from, to - from); }

// Doubles the buffer, up to the limit's size. False when the system refuses;
// the line then fails while the rest of the process still has at least the
// memory the line held.
bool LineReader::grow() noexcept {
    if (capacity_ >= max_capacity_) return false;
    const std::size_t want = std::min(max_capacity_, capacity_ * 2);
    void* p = ::mremap(buf_, capacity_, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    buf_ = static_cast<char*>(p);
    capacity_ = want;
    return true;
}

// Moves the unread bytes to the front; everything from end_ to high_ is zero
// afterwards. Once a long line is gone its memory goes back to the system.
void LineReader::compact() noexcept {
    if (start_ > 0) {
        const std::size_t pending = end_ - start_;
        std::memmove(buf_, buf_ + start_, pending);
        drop(pending, end_);
        scan_ -= start_;
        end_ = pending;
        start_ = handed_ = 0;
    }
    const std::size_t first = std::min(kInitialBytes, max_capacity_);
    if (capacity_ > first + kKeepBytes && end_ + kChunk <= first) {
        // Shrinking in place cannot move the pages, so nothing is copied.
        if (::mremap(buf_, capacity_, first, 0) != MAP_FAILED) {
            capacity_ = first;
            high_ = std::min(high_, first);
        }
    }
}

// The part read so far is handed out (for its id), then wiped by the next
// call, which drops the rest of the line as it comes.
LineReader::Next LineReader::skip_line(Status why) noexcept {
    handed_ = start_;
    start_ = end_;
    skipping_ = true;
    return {why, {buf_ + handed_, end_ - handed_}};
}

// One poll of the input for `input_events` (-1: not watched), the wake
// eventfd and the watched output, which asks for no event: its error or
// hang-up is always reported, and a regular file reports neither. A gone
// output stops the reader. The wake is left for the caller to take.
LineReader::Polled LineReader::poll_once(int input_fd, short input_events, int timeout_ms) {
    pollfd fds[3] = {{input_fd, input_events, 0}, {wake_.fd(), POLLIN, 0}, {output_, 0, 0}};
    while (::poll(fds, 3, timeout_ms) < 0) {
        if (errno != EINTR) throw io_error(IoError(errno));
    }
    if ((fds[2].revents & POLLNVAL) != 0) {
        output_ = -1;  // not an open descriptor: nothing to watch
    } else if (fds[2].revents != 0) {
        output_gone_ = true;
        stop();
    }
    return {fds[0].revents, fds[1].revents};
}

// The wake is taken before stopped_ is read: a stop() after the take leaves
// its wake for the next poll, and one before it has set stopped_ already.
bool LineReader::wait_for_input() {
    for (;;) {
        const Polled polled = poll_once(fd_, POLLIN, -1);
        // Readable, hung up or failed: the read says which.
        if (polled.input != 0) return !stopped_;
        if (polled.wake != 0) wake_.drain();  // a wake() meant for wait_for_wake(), or stop()'s
        if (stopped_) return false;
    }
}

bool LineReader::wait_for_wake(bool watch_input, int timeout_ms) {
    // No POLLIN: unread input must not end the wait. Hang-up and errors are
    // always reported; POLLRDHUP is a socket whose peer stopped writing.
    const Polled polled = poll_once(watch_input ? fd_ : -1, POLLRDHUP, timeout_ms);
    if (polled.input != 0 || polled.wake == 0) return false;  // hung up, timed out or stopped by the output
    wake_.drain();
    return !stopped_;
}

LineReader::Next LineReader::next() {
    drop(handed_, start_);  // the line handed out last time
    handed_ = start_;
    for (;;) {
        if (stopped_) return {Status::End, {}};
        if (const void* nl = std::memchr(buf_ + scan_, '\n', end_ - scan_)) {
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_);
            const std::size_t begin = start_;
            std::size_t len = at - begin;
            start_ = scan_ = handed_ = at + 1;
            if (skipping_) {
                drop(begin, at + 1);
                skipping_ = false;
                continue;  // the end of a line already refused
            }
            handed_ = begin;
            if (len > max_line_) return {Status::TooLong, {buf_ + begin, len}};
            if (len > 0 && buf_[at - 1] == '\r') --len;
            return {Status::Line, {buf_ + begin, len}};
        }
        scan_ = end_;
        if (skipping_) {
            drop(start_, end_);
            start_ = handed_ = end_;
        } else if (end_ - start_ > max_line_) {
            return skip_line(Status::TooLong);
        }
        if (eof_) {
            if (start_ == end_) return {Status::End, {}};
            const std::size_t begin = start_;
            std::size_t len = end_ - begin;
            start_ = scan_ = end_;
            handed_ = begin;
            if (buf_[end_ - 1] == '\r') --len;
            return {Status::Line, {buf_ + begin, len}};
        }
        compact();
        if (end_ == capacity_ && !grow()) return skip_line(Status::NoMemory);
        if (!wait_for_input()) return {Status::End, {}};
        ssize_t n;
        do {
            n = ::read(fd_, buf_ + end_, std::min(kChunk, capacity_ - end_));
        } while (n < 0 && errno == EINTR);
        // EBADF too: the input was closed under the reader, and a number
        // reused since may be anything but the input.
        if (n < 0) throw io_error(IoError(errno));
        if (n <= 0) {
            eof_ = true;
        } else {
            end_ += static_cast<std::size_t>(n);
            high_ = std::max(high_, end_);
        }
    }
}

}  // namespace qvl::fsx
