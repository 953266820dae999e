#pragma once
// The memory that serves an allocation the system refuses where failing is
// not an option: freeing an nlohmann tree allocates (its nodes are moved onto
// a heap stack first) inside a destructor, where std::bad_alloc ends the
// process. operator new (memory_reserve.cpp) turns to a static reserve when
// malloc refuses; not in sanitised builds, whose allocator must see every
// allocation.
#include <cstddef>

namespace qvl::platform {

// Pieces of any size out of one fixed block, first fit, each freed piece
// merged with free neighbours, so what was freed serves any size again.
// Not thread-safe: the caller locks.
class ReserveArena {
public:
    ReserveArena(void* base, std::size_t bytes) noexcept;
    ReserveArena(const ReserveArena&) = delete;
    ReserveArena& operator=(const ReserveArena&) = delete;

    // A piece of at least `bytes` (0 counts as 1), aligned as operator new's;
    // nullptr when no free piece holds it, or when `keep` bytes would not be
    // left free after it.
    void* allocate(std::size_t bytes, std::size_t keep = 0) noexcept;
    void release(void* p) noexcept;
    bool owns(const void* p) const noexcept;
    std::size_t free_bytes() const noexcept { return free_bytes_; }

private:
    struct Block;
    unsigned char* base_;
    std::size_t bytes_;
    Block* free_ = nullptr;  // free blocks in address order
    std::size_t free_bytes_ = 0;
};

// While one lives on a thread, the reserve serves that thread only while an
// exception unwinds: around building (reading a line, parsing an answer),
// whose trees are freed without allocating and must not drain the reserve
// that the unwinding and the frees elsewhere need.
class NoReserveWhileBuilding {
public:
    NoReserveWhileBuilding() noexcept;
    ~NoReserveWhileBuilding();
    NoReserveWhileBuilding(const NoReserveWhileBuilding&) = delete;
    NoReserveWhileBuilding& operator=(const NoReserveWhileBuilding&) = delete;
};

// The program's reserve, for an allocator to turn to once malloc refuses: a
// piece of 2 MiB, the last MiB only while an exception unwinds, nothing
// while !reserve_serves_now(); nullptr when it cannot.
void* from_reserve(std::size_t bytes) noexcept;
// Takes back a piece from_reserve gave; false (nothing done) for any other.
bool back_to_reserve(void* p) noexcept;

// Whether the reserve may serve this thread now: outside every
// NoReserveWhileBuilding, or while an exception unwinds.
bool reserve_serves_now() noexcept;

}  // namespace qvl::platform
