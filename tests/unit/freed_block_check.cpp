#include "freed_block_check.hpp"

#include "platform/memory_reserve.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "api/curl_memory.hpp"

namespace qvl::test {

namespace {

// Fixed storage: the search runs inside operator delete and must not allocate.
constexpr std::size_t kMaxMarkers = 8;
constexpr std::size_t kMaxMarker = 128;
constexpr std::size_t kMaxHits = 64;
constexpr std::size_t kAround = 32;  // bytes kept on each side of a hit, to tell where the copy came from

struct Marker {
    std::array<char, kMaxMarker> text{};
    std::size_t size = 0;
};
struct Hit {
    std::size_t marker;
    std::size_t block_size;
    std::size_t offset;  // of the marker in the block
    std::size_t context_start;  // offset of context[0] in the block
    std::array<unsigned char, kMaxMarker + 2 * kAround> context;
    std::size_t context_size;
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
        const void* found = memmem(p, n, mk.text.data(), mk.size);
        if (found == nullptr) continue;
        const std::size_t at = g_hit_count.fetch_add(1);
        if (at >= kMaxHits) continue;
        Hit& h = g_hits[at];
        h.marker = m;
        h.block_size = n;
        h.offset = static_cast<std::size_t>(static_cast<const char*>(found) - static_cast<const char*>(p));
        h.context_start = h.offset - std::min(h.offset, kAround);
        h.context_size = std::min(n, h.offset + mk.size + kAround) - h.context_start;
        std::memcpy(h.context.data(), static_cast<const char*>(p) + h.context_start, h.context_size);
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
    // The lines quote the bytes around each hit, markers included: built
    // with the search paused, so that they do not count as hits themselves.
    g_armed.store(false, std::memory_order_release);
    std::vector<std::string> out;
    const std::size_t n = std::min(g_hit_count.load(), kMaxHits);
    for (std::size_t i = 0; i < n; ++i) {
        const Hit& h = g_hits[i];
        std::string around;
        for (std::size_t k = 0; k < h.context_size; ++k) {
            const unsigned char c = h.context[k];
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                around += static_cast<char>(c);
            } else {
                static constexpr char kHex[] = "0123456789abcdef";
                around += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            }
        }
        out.push_back("marker #" + std::to_string(h.marker) + " (" + std::to_string(g_markers[h.marker].size) +
                      " bytes) at offset " + std::to_string(h.offset) + " of a released block of " +
                      std::to_string(h.block_size) + " bytes; bytes " + std::to_string(h.context_start) + ".." +
                      std::to_string(h.context_start + h.context_size) + ": " + around);
    }
    g_armed.store(true, std::memory_order_release);
    return out;
}

}  // namespace qvl::test

// libcurl's allocator is chosen by its first initialisation, so the test
// binary installs the program's wiping one before any test can reach
// libcurl (a fixture's plain curl_easy_init would otherwise fix malloc).
namespace {

class CurlMemory : public ::testing::Environment {
public:
    void SetUp() override { qvl::api::init_curl_with_wiping_memory(); }
};

::testing::Environment* const kCurlMemory = ::testing::AddGlobalTestEnvironment(new CurlMemory);

}  // namespace

// The replacement allocation functions of the test binary. A released block
// is searched, then zeroed: a later owner that does not write all of its
// block (a vector's spare slots, a libcurl buffer) never holds bytes of a
// string the tests themselves freed.

namespace {

// What malloc refuses, the program's reserve serves as the program's own
// operator new has it do (tests refuse memory on purpose).
void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) p = qvl::platform::from_reserve(n);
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
    if (p == nullptr || qvl::platform::back_to_reserve(p)) return;
    const std::size_t n = malloc_usable_size(p);
    qvl::test::note_released_block(p, n);
    explicit_bzero(p, n);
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
