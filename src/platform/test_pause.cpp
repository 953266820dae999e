/*
 * Reads test switches from environment variables, and either reports their value or holds the
 * process or thread on the spot. Some are read once into a function-local static, so a later
 * change of the environment does not reach them; the others are read at each call. An unset or
 * malformed value leaves the switch off.
 */
#include "platform/test_pause.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/platform.hpp"

namespace qvl::platform {

namespace {

long pause_at() {
    std::optional<std::string> v = env("QVL_TEST_PAUSE_AT");
    // Nine digits at most fit a 32-bit long, so strtol cannot overflow; a sign or a space gives 0
    // too.
    if (!v || v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::strtol(v->c_str(), nullptr, 10);
}

}  // namespace

void state_file_step() noexcept {
    static const long at = pause_at();
    static std::atomic<long> steps{0};
    // fetch_add returns the old count: with 3 set, the third call gets 2 and stops. Steps after a
    // resume no longer match.
    if (at > 0 && steps.fetch_add(1) + 1 == at) ::raise(SIGSTOP);
}

bool pause_before_exec_for_test() noexcept { return env("QVL_TEST_PAUSE_EXEC") == std::optional<std::string>("1"); }

namespace {

// getenv, not env(): asked in a destructor, where nothing may be allocated.
bool set_to_one(const char* name) noexcept {
    const char* v = std::getenv(name);
    // Stops at the first mismatch, so an empty value is not read past its end.
    return v != nullptr && v[0] == '1' && v[1] == '\0';
}

}  // namespace

bool pause_after_interrupt_for_test() noexcept { return set_to_one("QVL_TEST_PAUSE_INTERRUPTED"); }

bool pause_after_settled_for_test() noexcept { return set_to_one("QVL_TEST_PAUSE_SETTLED"); }

long gate_deadline_for_test() noexcept {
    // getenv, not env(): asked in every wait, where memory may be short.
    static const long ms = [] {
        const char* v = std::getenv("QVL_TEST_GATE_DEADLINE");
        if (v == nullptr || *v == '\0' || std::strlen(v) > 9 || std::strspn(v, "0123456789") != std::strlen(v))
            return 0L;
        return std::strtol(v, nullptr, 10);
    }();
    return ms;
}

void pause_after_write_error_for_test() noexcept {
    static std::atomic<bool> paused{false};
    const char* path = std::getenv("QVL_TEST_PAUSE_WRITE_ERROR");
    // The exchange comes last, so a call without a path does not use up the single pause.
    if (path == nullptr || *path == '\0' || paused.exchange(true)) return;
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &byte, 1);
        // Bytes read are discarded; end of file or a real error ends the hold.
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::close(fd);
}
bool pause_resolving_for_test() noexcept { return set_to_one("QVL_TEST_PAUSE_RESOLVE"); }

bool unnamed_files_off_for_test() noexcept {
    static const bool off = env("QVL_TEST_NO_TMPFILE") == std::optional<std::string>("1");
    return off;
}

}  // namespace qvl::platform
