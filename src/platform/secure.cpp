#include "platform/secure.hpp"

#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace qvl {

namespace {

constexpr std::size_t kLargePage = std::size_t(2) << 20;

std::size_t mapping_size(std::size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

std::uintptr_t align_up(std::uintptr_t v) { return (v + kLargePage - 1) & ~(kLargePage - 1); }

}  // namespace

void secure_zero(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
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
