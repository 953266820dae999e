#include "freed_block_check.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace qvl::test {

namespace {

// Fixed storage: the search runs inside operator delete and must not allocate.
constexpr std::size_t kMaxMarkers = 8;
constexpr std::size_t kMaxMarker = 128;
constexpr std::size_t kMaxHits = 64;

struct Marker {
    std::array<char, kMaxMarker> text{};
    std::size_t size = 0;
};
struct Hit {
    std::size_t marker;
    std::size_t block_size;
};

std::atomic<bool> g_armed{false};
std::array<Marker, kMaxMarkers> g_markers;
std::size_t g_marker_count = 0;
std::array<Hit, kMaxHits> g_hits;
std::atomic<std::size_t> g_hit_count{0};
std::mutex g_one_check;  // one check at a time

}  // namespace

void note_released_block(const void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0 || !g_armed.load(std::memory_order_acquire)) return;
    for (std::size_t m = 0; m < g_marker_count; ++m) {
        const Marker& mk = g_markers[m];
        if (memmem(p, n, mk.text.data(), mk.size) == nullptr) continue;
        const std::size_t at = g_hit_count.fetch_add(1);
        if (at < kMaxHits) g_hits[at] = Hit{m, n};
    }
}

FreedBlockCheck::FreedBlockCheck(std::initializer_list<std::string_view> markers) {
    g_one_check.lock();
    g_marker_count = 0;
    for (const auto& m : markers) {
        if (g_marker_count == kMaxMarkers || m.empty() || m.size() > kMaxMarker) std::abort();
        std::memcpy(g_markers[g_marker_count].text.data(), m.data(), m.size());
        g_markers[g_marker_count].size = m.size();
        ++g_marker_count;
    }
    g_hit_count.store(0);
    g_armed.store(true, std::memory_order_release);
}

FreedBlockCheck::~FreedBlockCheck() {
    g_armed.store(false, std::memory_order_release);
    g_one_check.unlock();
}

std::vector<std::string> FreedBlockCheck::hits() const {
    // Read with the check still armed: what this builds is free of markers.
    std::vector<std::string> out;
    const std::size_t n = std::min(g_hit_count.load(), kMaxHits);
    for (std::size_t i = 0; i < n; ++i) {
        const Marker& mk = g_markers[g_hits[i].marker];
        out.push_back("marker #" + std::to_string(g_hits[i].marker) + " (" + std::to_string(mk.size) +
                      " bytes) in a released block of " + std::to_string(g_hits[i].block_size) + " bytes");
    }
    return out;
}

}  // namespace qvl::test

// The replacement allocation functions of the test binary.

namespace {

void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
    const std::size_t a = static_cast<std::size_t>(al);
    void* p = std::aligned_alloc(a, ((n == 0 ? 1 : n) + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    qvl::test::note_released_block(p, malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
