/*
 * Wraps the Linux calls behind thread-failure diagnosis, the standard descriptors, randomness,
 * time and the environment. Failures come back as an errno or an empty optional, except in
 * random_bytes, which throws. The session functions share g_session, which changes only when
 * take_session_streams succeeds. hold_closed_standard_descriptors has to run before
 * take_session_streams, because duplicating a closed 0 or 1 fails with EBADF.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <unistd.h>

#include "error/error.hpp"
#include "platform/secure.hpp"

extern char** environ;

namespace qvl::platform {

std::string thread_start_failure(int error) {
    if (error == EAGAIN || error == ENOMEM) {
        // 8 MiB (8388608 bytes) stands in when the default thread attributes cannot be read.
        std::size_t stack = std::size_t(8) << 20;
        pthread_attr_t attr;
        if (::pthread_getattr_default_np(&attr) == 0) {
            std::size_t size = 0;
            if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
            ::pthread_attr_destroy(&attr);
        }
        void* p = ::mmap(nullptr, stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) return "not enough memory for a thread's stack (" + std::string(std::strerror(error)) + ")";
        ::munmap(p, stack);
        // Tried after the probe stack is unmapped, so that mapping does not itself use up the room
        // being tested.
        if (memory_short_now()) return "not enough memory for a thread (" + std::string(std::strerror(error)) + ")";
    }
    return std::strerror(error);
}

bool memory_short_now() noexcept {
    void* p = std::malloc(std::size_t(64) << 10);
    if (p == nullptr) return true;
    std::free(p);
    return false;
}

// The prefix stops before "'s stack", so it matches both memory messages of thread_start_failure;
// rewording either one there must keep it.
bool names_memory(std::string_view failure) noexcept { return failure.starts_with("not enough memory for a thread"); }

std::optional<std::size_t> stack_limit_below(std::size_t need) noexcept {
    struct rlimit limit {};
    // A limit equal to `need` is enough, and an unreadable or unlimited one also gives nullopt.
    if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need)
        return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

bool is_terminal(Stream s) noexcept {
    int fd = s == Stream::In ? STDIN_FILENO : s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    return ::isatty(fd) == 1;
}

int make_non_dumpable() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : errno; }

namespace {

SessionStreams g_session{STDIN_FILENO, STDOUT_FILENO};

// /dev/null on `fd`, opened so that using it fails (write-only for 0,
// read-only for 1 and 2). Not close-on-exec: a started program gets the
// same held number. 0 or an errno.
int hold_with_dev_null(int fd) noexcept {
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held < 0) return errno;
    // The lowest free number, so `fd` itself when it was closed while
    // 0..fd-1 are open.
    if (held == fd) return 0;
    // dup2 replaces whatever `fd` still refers to in one step, and errno is saved next because
    // close may overwrite it.
    const int moved = ::dup2(held, fd);
    const int err = errno;
    ::close(held);
    return moved < 0 ? err : 0;
}

}  // namespace

int hold_closed_standard_descriptors() noexcept {
    // Upward order matters: by the time 1 is checked, 0 is open, so open returns 1 itself.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (int err = hold_with_dev_null(fd); err != 0) return err;
    }
    return 0;
}

SessionStreams session_streams() noexcept { return g_session; }

int take_session_streams() noexcept {
    // The minimum of 3 keeps the copy off descriptor 2 even if that one is closed.
    const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (input < 0) return errno;
    const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int err = output < 0 ? errno : hold_with_dev_null(STDIN_FILENO);
    if (err == 0) err = hold_with_dev_null(STDOUT_FILENO);
    // The copies still refer to the original streams, so duplicating them back undoes a
    // half-finished swap before they are closed.
    if (err != 0) {
        (void)::dup2(input, STDIN_FILENO);
        if (output >= 0) (void)::dup2(output, STDOUT_FILENO);
        ::close(input);
        if (output >= 0) ::close(output);
        return err;
    }
    g_session = SessionStreams{input, output};
    return 0;
}

void random_bytes(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop advances by what came; n = 0
        // makes no call.
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw CliError::general(std::string("Cannot read the system random source: ") + std::strerror(errno));
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

std::int64_t unix_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
}

std::int64_t unix_now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds are widened to 64 bits before multiplying, and the nanoseconds round down: 1 s and
    // 999999999 ns give 1999.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::optional<std::string_view> env_view(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

char* const* environment() noexcept { return environ; }

std::optional<std::string> env(const char* name) {
    auto v = env_view(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto v = env_view(name);
    if (!v || v->empty()) return std::nullopt;
    return std::string(*v);
}

}  // namespace qvl::platform
