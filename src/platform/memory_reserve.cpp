#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Freeing a JSON tree allocates a few bytes a node, in a destructor, where
// std::bad_alloc ends the process. So a small allocation that the system
// refuses is served from this reserve instead, while it has room; blocks
// come back to it when freed. A larger one, and any once the reserve is
// taken, throws std::bad_alloc as usual.
constexpr std::size_t kReserveBytes = std::size_t(2) << 20;
constexpr std::size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
constexpr std::size_t kSmallest = 32;
constexpr std::size_t kClasses = 12;  // blocks of 32 bytes to 64 KiB, header included

struct FreeBlock {
    FreeBlock* next;
};

alignas(kHeader) unsigned char reserve[kReserveBytes];
std::atomic_flag reserve_lock = ATOMIC_FLAG_INIT;
// Under reserve_lock.
std::size_t reserve_used = 0;
std::array<FreeBlock*, kClasses> free_blocks{};

struct ReserveLock {
    ReserveLock() noexcept {
        while (reserve_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~ReserveLock() { reserve_lock.clear(std::memory_order_release); }
};

void* from_reserve(std::size_t bytes) noexcept {
    std::size_t size_class = 0;
    while (size_class < kClasses && (kSmallest << size_class) < bytes + kHeader) ++size_class;
    if (size_class == kClasses) return nullptr;
    unsigned char* block = nullptr;
    {
        ReserveLock lock;
        if (FreeBlock* f = free_blocks[size_class]) {
            free_blocks[size_class] = f->next;
            block = reinterpret_cast<unsigned char*>(f);
        } else if (const std::size_t size = kSmallest << size_class; size <= kReserveBytes - reserve_used) {
            block = reserve + reserve_used;
            reserve_used += size;
        }
    }
    if (block == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size_class;
    return block + kHeader;
}

bool in_reserve(const void* p) noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= reserve && b < reserve + kReserveBytes;
}

void back_to_reserve(void* p) noexcept {
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    const std::size_t size_class = *reinterpret_cast<std::size_t*>(block);
    auto* f = reinterpret_cast<FreeBlock*>(block);
    ReserveLock lock;
    f->next = free_blocks[size_class];
    free_blocks[size_class] = f;
}

}  // namespace

void* operator new(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    for (;;) {
        if (void* p = std::malloc(bytes)) return p;
        if (void* p = from_reserve(bytes)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t bytes) { return ::operator new(bytes); }

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    if (in_reserve(p)) {
        back_to_reserve(p);
    } else {
        std::free(p);
    }
}

void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
