#pragma once
// POSIX file primitives under the program's file layer: owned descriptors,
// errno-carrying I/O errors, whole-file locks and the user's identity.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvl::platform {

// An I/O error of the file layer: an errno value and, for the few errors the
// program makes itself, a text of its own.
struct IoError {
    int code = 0;
    std::string custom;

    IoError() = default;
    explicit IoError(int err, std::string text = {}) : code(err), custom(std::move(text)) {}
    // The system's text and its number, e.g. "File exists (os error 17)".
    std::string text() const;
};

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    void reset() noexcept;
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Either a value or the I/O error that prevented it.
template <class T>
class IoResult {
public:
    IoResult(T v) : v_(std::move(v)) {}          // NOLINT(google-explicit-constructor)
    IoResult(IoError e) : e_(std::move(e)) {}    // NOLINT(google-explicit-constructor)
    bool ok() const noexcept { return v_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    T& value() { return *v_; }
    T take() { return std::move(*v_); }
    const IoError& error() const { return e_; }

private:
    std::optional<T> v_;
    IoError e_;
};

// Writes all of n bytes, retrying interrupted and partial writes; 0 or errno.
int write_all(int fd, const void* data, std::size_t n) noexcept;

// Writes the bytes and a line feed after them in one write (writev), so a
// reader never sees the line without its end; a partial write goes on with
// the rest. 0 or errno.
int write_line(int fd, std::string_view bytes) noexcept;

// Whether an output's reader is seen gone without writing to it: the write
// end of a pipe whose read end was closed (an error), or a hung-up socket or
// terminal. Does not wait. Never fails (an fd that cannot be polled: false).
bool output_gone(int fd) noexcept;

// fsync of the directory that holds a path; failures are ignored (some file
// systems cannot sync a directory).
void sync_parent_dir(const std::filesystem::path& p) noexcept;

// Whole-file locks on open file descriptions (flock): they conflict between two
// descriptors of the same process as well as between processes, and end when
// the descriptor is closed.
enum class LockMode { Shared, Exclusive };
enum class LockAttempt { Locked, Busy, Failed };
// One attempt that never waits; Failed leaves the errno in `err`.
LockAttempt try_lock_file(int fd, LockMode mode, int& err) noexcept;

// The effective user of the process.
unsigned effective_uid() noexcept;

// The user's home directory: HOME when set and not empty, else the password
// database (passwd_home: looked up once, a refusal thrown as a shortage);
// absent when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace qvl::platform
