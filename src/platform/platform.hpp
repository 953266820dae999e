#pragma once
// The few operating-system services that the rest of the program needs,
// in their POSIX form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::platform {

enum class Stream { In, Out, Err };

// Why a thread could not be started, from the error its creation gave: the
// system says EAGAIN both for a thread limit and for an address space or
// data limit with no room for the thread's stack, so a stack-sized mapping
// is tried to tell the two apart ("not enough memory for a thread's stack").
// A thread's own data comes from the heap: where the stack's mapping is
// granted but a heap block of the same order is refused, that is the cause
// ("not enough memory for a thread").
std::string thread_start_failure(int error);
// Whether 64 KiB of heap cannot be had now: after a failure that a library
// may tell in other words, says that memory was its cause.
bool memory_short_now() noexcept;
// Whether a text of thread_start_failure names memory.
bool names_memory(std::string_view failure) noexcept;

// The stack limit (ulimit -s) in bytes when it is below `need`: the main
// thread's stack, and by glibc's default every other thread's, is no larger.
std::optional<std::size_t> stack_limit_below(std::size_t need) noexcept;

// True when the stream is a terminal; a closed or invalid descriptor is not.
bool is_terminal(Stream s) noexcept;

// Keeps the process out of core dumps and away from debuggers of the same
// user, for as long as it runs this program (execve gives a started program
// the user's own settings back); called first thing in main. 0 or an errno.
int make_non_dumpable() noexcept;

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, opened so
// that using it fails (write-only for 0, read-only for 1 and 2): a read of a
// closed stdin or a write to a closed stdout or stderr then fails with EBADF
// as before, and no file the program opens later can take one of those
// numbers and receive what was meant for the stream. Called first thing in
// main. 0 or an errno.
int hold_closed_standard_descriptors() noexcept;

// The descriptors a session serving a client over stdin and stdout reads
// and writes: 0 and 1 until take_session_streams() moves them.
struct SessionStreams {
    int input;
    int output;
};
SessionStreams session_streams() noexcept;

// Moves stdin and stdout to descriptors of the session's own (close-on-exec,
// above 2) and puts /dev/null on 0 and 1 as hold_closed_standard_descriptors
// does: a library that closes 0 or 1 (libcurl does when its resolver is
// refused memory) closes nothing of the session's, a number it frees that
// is reused is never read as input, and a stray write to stdout never lands
// in the session's stream. Called once in main, before any other thread.
// 0 or an errno, with 0 and 1 left as they were.
int take_session_streams() noexcept;

// Fills buf from the kernel's random source; throws CliError when it cannot.
void random_bytes(void* buf, std::size_t n);

// Wall-clock time (CLOCK_REALTIME) in whole seconds since the Unix epoch.
std::int64_t unix_now() noexcept;
// Wall-clock time in milliseconds since the Unix epoch.
std::int64_t unix_now_ms() noexcept;

// The value of an environment variable, absent when unset.
std::optional<std::string> env(const char* name);
// The same, absent when empty too.
std::optional<std::string> env_nonempty(const char* name);
// The value where it stands in the environment, without a copy (for
// secrets); valid until the environment changes.
std::optional<std::string_view> env_view(const char* name);
// Every "NAME=value" entry of the environment, null-terminated (environ).
char* const* environment() noexcept;

}  // namespace qvl::platform
