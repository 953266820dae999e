#pragma once
// An eventfd that one thread makes readable to end another's poll.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/files.hpp"

namespace qvl::platform {

class Wakeup {
public:
    // False when the descriptor could not be made; error() tells why.
    Wakeup() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_ ? 0 : errno) {}
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    int error() const noexcept { return error_; }
    int fd() const noexcept { return fd_.get(); }
    // Safe from any thread; a signal that nobody waited for ends the next wait.
    void signal() const noexcept {
        const std::uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
    }
    void drain() const noexcept {
        std::uint64_t count = 0;
        (void)!::read(fd_.get(), &count, sizeof count);
    }

private:
    Fd fd_;
    int error_;
};

}  // namespace qvl::platform
