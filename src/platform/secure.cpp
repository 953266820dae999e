#include "platform/secure.hpp"

#include <alloca.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/vector_registers.hpp"

namespace qvl {

namespace {

constexpr std::size_t kLargePage = std::size_t(2) << 20;

// A large block's mapping ends at the page after its last byte: rounding it
// to large pages would cost up to 2 MiB more for each.
std::size_t mapping_size(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

std::uintptr_t align_up(std::uintptr_t v) { return (v + kLargePage - 1) & ~(kLargePage - 1); }

[[gnu::noinline]] void wipe_stack_below(std::size_t bytes) noexcept {
    void* p = alloca(bytes);
    explicit_bzero(p, bytes);
    asm volatile("" : : "r"(p) : "memory");
}

// The lowest address a wipe of this thread's stack may reach: above the
// guard, with room for the wipe's own frames and a signal handler's; 0 when
// the bounds cannot be read now.
std::uintptr_t query_stack_floor() noexcept {
    std::uintptr_t f = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return f;
    void* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0)
        f = reinterpret_cast<std::uintptr_t>(low) + guard + (std::size_t(32) << 10);
    pthread_attr_destroy(&attr);
    return f;
}

// Asked once per thread once known (for the main thread glibc reads
// /proc/self/maps, which fails without a free descriptor); a failure is
// asked again next time, so it never turns the wipe off for good.
std::uintptr_t stack_floor() noexcept {
    thread_local std::uintptr_t floor = 0;
    if (floor == 0) floor = query_stack_floor();
    return floor;
}

// What a wipe reaches below its frame while the floor is unknown: no more
// than a signal's delivery takes from any thread's stack.
constexpr std::size_t kBlindWipeBytes = std::size_t(4) << 10;

}  // namespace

void secure_zero(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void wipe_stack_and_registers(std::size_t bytes) noexcept {
    // Never past the thread's stack: a small stack limit (ulimit -s) would
    // turn the wipe into a crash.
    const std::uintptr_t floor = stack_floor();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::size_t room = floor == 0 ? kBlindWipeBytes : here > floor ? here - floor : 0;
    wipe_stack_below(std::min(bytes, room));
    platform::detail::zero_vector_registers();
}

bool stack_has_room(std::size_t bytes) noexcept {
    const std::uintptr_t floor = stack_floor();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return floor != 0 && here > floor && here - floor >= bytes;
}

void* secure_allocate(std::size_t bytes) {
    // Small blocks come from the ordinary heap.
    if (bytes < kLargePage) return ::operator new(bytes);
    const std::size_t len = mapping_size(bytes);
    if (len < bytes || len > std::size_t(-1) - kLargePage) throw std::bad_alloc();
    // Map one large page more than needed and trim both ends, so the block
    // starts on a large-page boundary.
    void* raw = ::mmap(nullptr, len + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = align_up(base);
    if (start != base) ::munmap(raw, start - base);
    if (const std::size_t tail = base + len + kLargePage - (start + len); tail != 0)
        ::munmap(reinterpret_cast<void*>(start + len), tail);
    ::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
    // A forked child (run's keeper) gets zeroes here, not a copy of the secret.
    ::madvise(reinterpret_cast<void*>(start), len, MADV_WIPEONFORK);
    return reinterpret_cast<void*>(start);
}

void secure_release(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    secure_zero(p, bytes);
    if (bytes < kLargePage) {
        ::operator delete(p);
        return;
    }
    ::munmap(p, mapping_size(bytes));
}

void prefer_large_pages(void* p, std::size_t bytes) noexcept {
    const auto begin = align_up(reinterpret_cast<std::uintptr_t>(p));
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kLargePage - 1);
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace qvl
