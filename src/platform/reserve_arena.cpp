// Apart from the operator new that uses them (memory_reserve.cpp), so that a
// program with allocation functions of its own (the unit tests) links them.
#include <atomic>
#include <exception>

#include "platform/memory_reserve.hpp"

namespace qvl::platform {

namespace {

constexpr std::size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// A block's header: its size (header included) and, while it is free, the
// next free block. The header keeps the piece after it aligned.
constexpr std::size_t kHeader = 2 * sizeof(void*) > kAlign ? 2 * sizeof(void*) : kAlign;
// The smallest block split off: a header and the least piece.
constexpr std::size_t kSmallestBlock = kHeader + kAlign;

constexpr std::size_t round_up(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

thread_local int building_scopes = 0;

}  // namespace

struct ReserveArena::Block {
    std::size_t size;
    Block* next;
};

ReserveArena::ReserveArena(void* base, std::size_t bytes) noexcept
    : base_(static_cast<unsigned char*>(base)), bytes_(bytes & ~(kAlign - 1)) {
    if (bytes_ < kSmallestBlock) return;
    free_ = reinterpret_cast<Block*>(base_);
    free_->size = bytes_;
    free_->next = nullptr;
    free_bytes_ = bytes_;
}

void* ReserveArena::allocate(std::size_t bytes, std::size_t keep) noexcept {
    if (bytes == 0) bytes = 1;
    if (bytes > bytes_) return nullptr;  // also keeps what follows from wrapping
    const std::size_t need = round_up(bytes) + kHeader;
    if (need > free_bytes_ || free_bytes_ - need < keep) return nullptr;
    Block* prev = nullptr;
    for (Block* b = free_; b != nullptr; prev = b, b = b->next) {
        if (b->size < need) continue;
        Block* taken = b;
        if (b->size - need >= kSmallestBlock) {
            // The tail is taken: the free block stays where the list has it.
            b->size -= need;
            taken = reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(b) + b->size);
            taken->size = need;
        } else if (prev != nullptr) {
            prev->next = b->next;
        } else {
            free_ = b->next;
        }
        free_bytes_ -= taken->size;
        if (free_bytes_ < keep) {
            // A whole block taken left less than `keep`: given back, which
            // counts its size as free again.
            release(reinterpret_cast<unsigned char*>(taken) + kHeader);
            return nullptr;
        }
        return reinterpret_cast<unsigned char*>(taken) + kHeader;
    }
    return nullptr;
}

void ReserveArena::release(void* p) noexcept {
    auto* block = reinterpret_cast<Block*>(static_cast<unsigned char*>(p) - kHeader);
    const auto end_of = [](Block* b) { return reinterpret_cast<unsigned char*>(b) + b->size; };
    Block* prev = nullptr;
    Block* next = free_;
    while (next != nullptr && next < block) {
        prev = next;
        next = next->next;
    }
    free_bytes_ += block->size;
    if (next != nullptr && end_of(block) == reinterpret_cast<unsigned char*>(next)) {
        block->size += next->size;
        block->next = next->next;
    } else {
        block->next = next;
    }
    if (prev == nullptr) {
        free_ = block;
    } else if (end_of(prev) == reinterpret_cast<unsigned char*>(block)) {
        prev->size += block->size;
        prev->next = block->next;
    } else {
        prev->next = block;
    }
}

bool ReserveArena::owns(const void* p) const noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= base_ && b < base_ + bytes_;
}

NoReserveWhileBuilding::NoReserveWhileBuilding() noexcept { ++building_scopes; }
NoReserveWhileBuilding::~NoReserveWhileBuilding() { --building_scopes; }

bool reserve_serves_now() noexcept { return building_scopes == 0 || std::uncaught_exceptions() > 0; }

namespace {

// 2 MiB; the last MiB only while an exception unwinds, so that what
// allocates before the unwinding (a tree built where no scope says so)
// never takes what the unwinding needs.
constexpr std::size_t kReserveBytes = std::size_t(2) << 20;
constexpr std::size_t kUnwindingOnly = std::size_t(1) << 20;

alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) unsigned char reserve_memory[kReserveBytes];
std::atomic_flag reserve_lock = ATOMIC_FLAG_INIT;

struct ReserveLock {
    ReserveLock() noexcept {
        while (reserve_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~ReserveLock() { reserve_lock.clear(std::memory_order_release); }
};

// Under reserve_lock.
ReserveArena& arena() noexcept {
    static ReserveArena a(reserve_memory, kReserveBytes);
    return a;
}

}  // namespace

void* from_reserve(std::size_t bytes) noexcept {
    if (!reserve_serves_now()) return nullptr;
    const bool unwinding = std::uncaught_exceptions() > 0;
    ReserveLock lock;
    return arena().allocate(bytes, unwinding ? 0 : kUnwindingOnly);
}

bool back_to_reserve(void* p) noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    if (b < reserve_memory || b >= reserve_memory + kReserveBytes) return false;
    ReserveLock lock;
    arena().release(p);
    return true;
}

}  // namespace qvl::platform
