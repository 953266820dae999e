#pragma once
#include <cstddef>
#include <cstdint>

// The end of a process that runs out of memory where nothing can unwind: a C
// library's allocator, a std::bad_alloc out of a destructor or a thread. The
// report is made at start, so the end allocates nothing: the failure is
// named as memory, exit code 1, never a signal.
namespace qvl {

// Makes the report in the form the command's errors take (the error document
// on stdout with --json, else the stderr line) and has std::terminate end
// this way for a std::bad_alloc; any other cause keeps the default end.
// Once, in main, before any thread. Until then the stderr line stands.
void prepare_memory_end(bool json);

// Writes the report, unless with --json a document was begun (the exit code
// then tells), and ends the process with exit code 1; once the command's
// result was delivered whole (result_delivered), ends it with 0 instead.
[[noreturn]] void end_for_want_of_memory() noexcept;

// Warnings a memory end must not swallow (a lease that stays valid, a write
// that landed): kept as they stand, they are written to stderr before the
// report should the command end for want of memory, whichever way it ends
// (an unwinding main, or a shortage where nothing unwinds). Copied into a
// fixed buffer, never allocated; what does not fit is cut at a line.
// `lines`, each after `prefix`, replace what was kept before; none forgets it.
void keep_last_words(const char* const* lines, std::size_t count, const char* prefix = "") noexcept;
void tell_last_words() noexcept;

// Called first by the memory end, to undo what must not outlive a failed
// command (a secret it exported); it must allocate nothing. Null: nothing.
void set_memory_end_cleanup(void (*cleanup)() noexcept) noexcept;

// Allocations the system refused to a library that allocates through the
// program's functions (libcurl, OpenSSL). A library tells such a refusal in
// its own words (a CA file it cannot set, "initialization error") or not at
// all; the count is how the program knows that memory was the cause.
void note_refused_allocation() noexcept;
// `p` as an allocator returned it, its refusal (null) counted: the one way a
// counted allocator (libcurl's, OpenSSL's, asio's) notes one.
inline void* counted_allocation(void* p) noexcept {
    if (p == nullptr) note_refused_allocation();
    return p;
}
// Refusals so far on the calling thread, and in the whole process.
std::uint64_t refused_allocations_on_this_thread() noexcept;
std::uint64_t refused_allocations_in_process() noexcept;

// Whether an allocation was refused on this thread since it was made.
class RefusalWatch {
public:
    RefusalWatch() noexcept : start_(refused_allocations_on_this_thread()) {}
    bool refused() const noexcept { return refused_allocations_on_this_thread() != start_; }

private:
    std::uint64_t start_;
};

}  // namespace qvl
