#pragma once
// Allocations refused on purpose: the test binary is linked with malloc,
// calloc and realloc wrapped (every allocation of the program's code and of
// operator new goes through them; not a shared library's own), so a test
// can make the system refuse memory at a chosen point.
#include <cstddef>

namespace qvl::test {

// While one lives, this thread's allocations are counted; from the
// `after`-th on (0: the next one) `count` of them are refused (-1: all).
class RefusedAllocations {
public:
    explicit RefusedAllocations(long after, long count = -1) noexcept;
    ~RefusedAllocations();
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;

    // How many were refused so far, and how many were asked for.
    long refused() const noexcept;
    long seen() const noexcept;
};

}  // namespace qvl::test
