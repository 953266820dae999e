#pragma once
// A check that released memory holds no copy of a secret: while a
// FreedBlockCheck lives, every block given back through operator delete
// (and through any release path that calls note_released_block) is searched
// for the check's markers before it is freed. The test binary's operator
// delete zeroes every block after the search, and libcurl's wiping allocator
// is installed before the first test runs.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::test {

// The markers are copied; the texts they come from must outlive the check
// (or sit in wiping buffers), or their own release counts as a hit.
class FreedBlockCheck {
public:
    explicit FreedBlockCheck(std::initializer_list<std::string_view> markers);
    ~FreedBlockCheck();
    FreedBlockCheck(const FreedBlockCheck&) = delete;
    FreedBlockCheck& operator=(const FreedBlockCheck&) = delete;

    // One line per released block that held a marker: the marker, where it
    // sat in the block, the block's size and the bytes around it.
    std::vector<std::string> hits() const;
};

// Searches a block that is about to be released (a no-op while no check lives).
void note_released_block(const void* p, std::size_t n) noexcept;

}  // namespace qvl::test
