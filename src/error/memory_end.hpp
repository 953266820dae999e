#pragma once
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
// then tells), and ends the process with exit code 1.
[[noreturn]] void end_for_want_of_memory() noexcept;

}  // namespace qvl
