#include "platform/secure.hpp"

#include <alloca.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>

namespace qvl {

namespace {

constexpr std::size_t kLargePage = std::size_t(2) << 20;

std::size_t mapping_size(std::size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

std::uintptr_t align_up(std::uintptr_t v) { return (v + kLargePage - 1) & ~(kLargePage - 1); }

[[gnu::noinline]] void wipe_stack_below(std::size_t bytes) noexcept {
    void* p = alloca(bytes);
    explicit_bzero(p, bytes);
    asm volatile("" : : "r"(p) : "memory");
}

// The lowest address a wipe of this thread's stack may reach: above the
// guard, with room for the wipe's own frames and a signal handler's; 0 when
// unknown. Asked once per thread (for the main thread glibc reads
// /proc/self/maps).
std::uintptr_t stack_floor() noexcept {
    thread_local const std::uintptr_t floor = [] {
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
    }();
    return floor;
}

#if defined(__x86_64__)
// The registers are caller-saved, so a call that zeroes them needs no clobbers.
[[gnu::noinline, gnu::target("avx512f")]] void zero_avx512_registers() noexcept {
    asm volatile(
        "vpxord %zmm0, %zmm0, %zmm0\n vpxord %zmm1, %zmm1, %zmm1\n vpxord %zmm2, %zmm2, %zmm2\n"
        "vpxord %zmm3, %zmm3, %zmm3\n vpxord %zmm4, %zmm4, %zmm4\n vpxord %zmm5, %zmm5, %zmm5\n"
        "vpxord %zmm6, %zmm6, %zmm6\n vpxord %zmm7, %zmm7, %zmm7\n vpxord %zmm8, %zmm8, %zmm8\n"
        "vpxord %zmm9, %zmm9, %zmm9\n vpxord %zmm10, %zmm10, %zmm10\n vpxord %zmm11, %zmm11, %zmm11\n"
        "vpxord %zmm12, %zmm12, %zmm12\n vpxord %zmm13, %zmm13, %zmm13\n vpxord %zmm14, %zmm14, %zmm14\n"
        "vpxord %zmm15, %zmm15, %zmm15\n vpxord %zmm16, %zmm16, %zmm16\n vpxord %zmm17, %zmm17, %zmm17\n"
        "vpxord %zmm18, %zmm18, %zmm18\n vpxord %zmm19, %zmm19, %zmm19\n vpxord %zmm20, %zmm20, %zmm20\n"
        "vpxord %zmm21, %zmm21, %zmm21\n vpxord %zmm22, %zmm22, %zmm22\n vpxord %zmm23, %zmm23, %zmm23\n"
        "vpxord %zmm24, %zmm24, %zmm24\n vpxord %zmm25, %zmm25, %zmm25\n vpxord %zmm26, %zmm26, %zmm26\n"
        "vpxord %zmm27, %zmm27, %zmm27\n vpxord %zmm28, %zmm28, %zmm28\n vpxord %zmm29, %zmm29, %zmm29\n"
        "vpxord %zmm30, %zmm30, %zmm30\n vpxord %zmm31, %zmm31, %zmm31\n vzeroupper");
}

[[gnu::noinline, gnu::target("avx")]] void zero_avx_registers() noexcept { asm volatile("vzeroall"); }

[[gnu::noinline]] void zero_sse_registers() noexcept {
    asm volatile(
        "pxor %xmm0, %xmm0\n pxor %xmm1, %xmm1\n pxor %xmm2, %xmm2\n pxor %xmm3, %xmm3\n"
        "pxor %xmm4, %xmm4\n pxor %xmm5, %xmm5\n pxor %xmm6, %xmm6\n pxor %xmm7, %xmm7\n"
        "pxor %xmm8, %xmm8\n pxor %xmm9, %xmm9\n pxor %xmm10, %xmm10\n pxor %xmm11, %xmm11\n"
        "pxor %xmm12, %xmm12\n pxor %xmm13, %xmm13\n pxor %xmm14, %xmm14\n pxor %xmm15, %xmm15");
}
#endif

void zero_vector_registers() noexcept {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) {
        zero_avx512_registers();
    } else if (__builtin_cpu_supports("avx")) {
        zero_avx_registers();
    } else {
        zero_sse_registers();
    }
#endif
}

}  // namespace

void secure_zero(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void wipe_stack_and_registers(std::size_t bytes) noexcept {
    // Never past the thread's stack: a small stack limit (ulimit -s) would
    // turn the wipe into a crash.
    const std::uintptr_t floor = stack_floor();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    wipe_stack_below(floor != 0 && here > floor ? std::min(bytes, std::size_t(here - floor)) : 0);
    zero_vector_registers();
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
