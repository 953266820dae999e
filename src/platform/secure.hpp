#pragma once
// Buffers for secrets: every allocation is wiped before it is released, so a
// grown, shrunk or destroyed buffer leaves no copy of a key or plaintext behind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

// Overwrites n bytes in a way the optimiser cannot drop.
void secure_zero(void* p, std::size_t n) noexcept;

template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A string whose heap storage and small-string buffer are both wiped on release.
class SecretString : public std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>> {
    using Base = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
public:
    using Base::Base;
    SecretString() = default;
    explicit SecretString(std::string_view v) : Base(v.data(), v.size()) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&& o) noexcept : Base() { swap(o); }
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&& o) noexcept { wipe(); swap(o); return *this; }
    ~SecretString() { wipe(); }
    std::string_view view() const noexcept { return {data(), size()}; }
    void wipe() noexcept {
        secure_zero(data(), capacity());
        clear();
    }
};

inline SecretBytes secret_bytes(std::string_view v) {
    return SecretBytes(v.begin(), v.end());
}

}  // namespace qvl
