#include "refused_allocations.hpp"

#include <cstdlib>

extern "C" void* __real_malloc(std::size_t n);

namespace {

thread_local bool armed = false;
thread_local long before_refusing = 0;
thread_local long left_to_refuse = 0;
thread_local long refused_so_far = 0;

}  // namespace

extern "C" void* __wrap_malloc(std::size_t n) {
    if (armed) {
        if (before_refusing > 0) {
            --before_refusing;
        } else if (left_to_refuse != 0) {
            if (left_to_refuse > 0) --left_to_refuse;
            ++refused_so_far;
            return nullptr;
        }
    }
    return __real_malloc(n);
}

namespace qvl::test {

RefusedAllocations::RefusedAllocations(long after, long count) noexcept {
    before_refusing = after;
    left_to_refuse = count;
    refused_so_far = 0;
    armed = true;
}

RefusedAllocations::~RefusedAllocations() { armed = false; }

long RefusedAllocations::refused() const noexcept { return refused_so_far; }

}  // namespace qvl::test
