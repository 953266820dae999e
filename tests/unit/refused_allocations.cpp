#include "refused_allocations.hpp"

#include <cstdlib>

extern "C" void* __real_malloc(std::size_t n);
extern "C" void* __real_calloc(std::size_t count, std::size_t n);
extern "C" void* __real_realloc(void* p, std::size_t n);

namespace {

thread_local bool armed = false;
thread_local long before_refusing = 0;
thread_local long left_to_refuse = 0;
thread_local long refused_so_far = 0;
thread_local long seen_so_far = 0;

// Whether this allocation is one to refuse.
bool refuse_this() {
    if (!armed) return false;
    ++seen_so_far;
    if (before_refusing > 0) {
        --before_refusing;
        return false;
    }
    if (left_to_refuse == 0) return false;
    if (left_to_refuse > 0) --left_to_refuse;
    ++refused_so_far;
    return true;
}

}  // namespace

extern "C" void* __wrap_malloc(std::size_t n) { return refuse_this() ? nullptr : __real_malloc(n); }
extern "C" void* __wrap_calloc(std::size_t count, std::size_t n) {
    return refuse_this() ? nullptr : __real_calloc(count, n);
}
extern "C" void* __wrap_realloc(void* p, std::size_t n) { return refuse_this() ? nullptr : __real_realloc(p, n); }

namespace qvl::test {

RefusedAllocations::RefusedAllocations(long after, long count) noexcept {
    before_refusing = after;
    left_to_refuse = count;
    refused_so_far = 0;
    seen_so_far = 0;
    armed = true;
}

RefusedAllocations::~RefusedAllocations() { armed = false; }

long RefusedAllocations::refused() const noexcept { return refused_so_far; }

long RefusedAllocations::seen() const noexcept { return seen_so_far; }

}  // namespace qvl::test
