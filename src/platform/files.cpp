/*
 * Wraps POSIX calls on files and descriptors so that callers get results instead of reading errno.
 * The writes, the poll and the lock attempt repeat a call that a signal interrupted (EINTR). Other
 * errors come back as the return value from the writes and through err from the lock attempt,
 * while output_gone() and sync_parent_dir() report none.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/name_services.hpp"

namespace qvl::platform {

std::string IoError::text() const {
    if (!custom.empty()) return custom;
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

void Fd::reset() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // Forgetting the number makes a second reset(), or the destructor after one, harmless: the
        // system may have given it to another file by then.
        fd_ = -1;
    }
}

int write_all(int fd, const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

bool output_gone(int fd) noexcept {
    pollfd p = {fd, 0, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

int write_line(int fd, std::string_view bytes) noexcept {
    char feed = '\n';
    iovec parts[2] = {{const_cast<char*>(bytes.data()), bytes.size()}, {&feed, 1}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t w = ::writev(fd, next, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto left = static_cast<std::size_t>(w);
        // Steps over the parts written whole, then into the one cut short. With "abc", a first
        // write of 2 is less than 3, so that part shrinks to "c"; a next write of 2 covers it and
        // the line feed, and count reaches 0. An empty part has length 0 and is stepped over at
        // once.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return 0;
}

void sync_parent_dir(const std::filesystem::path& p) noexcept {
    // The parent's name copied on the stack: noexcept, so nothing here may
    // ask for memory (a shortage would end the process).
    const std::string& path = p.native();
    const std::size_t slash = path.find_last_of('/');
    char dir[PATH_MAX];
    if (slash == std::string::npos) {
        dir[0] = '.';
        dir[1] = '\0';
    } else {
        // For "/a" the slash is at 0 and the one character kept is "/"; for "a/b" it is at 1,
        // which keeps "a".
        const std::size_t n = slash == 0 ? 1 : slash;
        if (n >= sizeof dir) return;
        std::memcpy(dir, path.data(), n);
        dir[n] = '\0';
    }
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

LockAttempt try_lock_file(int fd, LockMode mode, int& err) noexcept {
    int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (;;) {
        if (::flock(fd, op) == 0) return LockAttempt::Locked;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return LockAttempt::Busy;
        err = errno;
        return LockAttempt::Failed;
    }
}

unsigned effective_uid() noexcept { return static_cast<unsigned>(::geteuid()); }

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
    return passwd_home();
}

}  // namespace qvl::platform
