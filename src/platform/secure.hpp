#pragma once
// Buffers for secrets: every allocation is wiped before it is released, so a
// grown, shrunk or destroyed buffer leaves no copy of a key or plaintext behind.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

// Overwrites n bytes in a way the optimiser cannot drop.
void secure_zero(void* p, std::size_t n) noexcept;

// Zeroes `bytes` of stack below the caller's frame (fewer where the thread's
// stack ends sooner, a few KiB while its end cannot be read) and the vector
// registers, for a thread's loop after a message that held a secret: deeper calls leave
// copies in dead stack frames, and a register still holding part of a
// plaintext lands on the stack whenever it is saved (a lazy symbol binding
// in the dynamic linker does that).
void wipe_stack_and_registers(std::size_t bytes = std::size_t(256) << 10) noexcept;

// Whether `bytes` of this thread's stack lie free below the caller's frame,
// over the guard and the room a wipe keeps for signal handlers; false when
// the stack's bounds cannot be read. For code whose depth follows its input.
bool stack_has_room(std::size_t bytes) noexcept;

// Memory for secret buffers. Large blocks get a mapping of their own in
// 2 MiB pages where the kernel offers them: first-touch page faults, not
// the cipher, dominate the cost of a fresh many-megabyte buffer. The
// mapping ends at the page after the block's last byte.
void* secure_allocate(std::size_t bytes);
// Wipes the block, then returns it.
void secure_release(void* p, std::size_t bytes) noexcept;
// Asks for 2 MiB pages over the aligned interior of an untouched block
// (for large outputs that are not secret, such as ciphertext); only a hint.
void prefer_large_pages(void* p, std::size_t bytes) noexcept;

template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(secure_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { secure_release(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A string kept only in wiped heap storage. It has no small-string buffer
// inside the object (a std::string keeps short texts there, and leaves part
// of them behind when it grows), so wipe() and release clear every byte.
// The text is always followed by a NUL, for c_str().
class SecretString {
public:
    using value_type = char;
    using size_type = std::size_t;
    using iterator = char*;
    using const_iterator = const char*;
    static constexpr size_type npos = std::string_view::npos;

    SecretString() noexcept = default;
    explicit SecretString(std::string_view v) { append(v); }
    SecretString(const char* s) : SecretString(std::string_view(s)) {}
    SecretString(const char* s, size_type n) { append(s, n); }
    SecretString(size_type n, char c) { append(n, c); }
    template <std::input_iterator It>
    SecretString(It first, It last) {
        for (; first != last; ++first) push_back(static_cast<char>(*first));
    }
    SecretString(const SecretString& o) { append(o.view()); }
    SecretString(SecretString&& o) noexcept : buf_(std::move(o.buf_)) { o.buf_.clear(); }
    SecretString& operator=(const SecretString& o) {
        if (this != &o) {
            clear();
            append(o.view());
        }
        return *this;
    }
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) {
            wipe();
            buf_.swap(o.buf_);
        }
        return *this;
    }
    SecretString& operator=(std::string_view v) {
        clear();
        append(v);
        return *this;
    }
    ~SecretString() { wipe(); }

    const char* data() const noexcept { return buf_.empty() ? "" : buf_.data(); }
    char* data() noexcept { return buf_.empty() ? empty_text() : buf_.data(); }
    const char* c_str() const noexcept { return data(); }
    size_type size() const noexcept { return buf_.empty() ? 0 : buf_.size() - 1; }
    size_type length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    size_type capacity() const noexcept { return buf_.capacity() == 0 ? 0 : buf_.capacity() - 1; }
    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }

    char* begin() noexcept { return data(); }
    char* end() noexcept { return data() + size(); }
    const char* begin() const noexcept { return data(); }
    const char* end() const noexcept { return data() + size(); }
    char& operator[](size_type i) noexcept { return buf_[i]; }
    const char& operator[](size_type i) const noexcept { return buf_[i]; }
    char& front() noexcept { return buf_.front(); }
    char& back() noexcept { return buf_[size() - 1]; }
    const char& back() const noexcept { return buf_[size() - 1]; }

    void reserve(size_type n) { buf_.reserve(n + 1); }
    // Zeroes the text; the storage stays for reuse.
    void clear() noexcept {
        if (buf_.empty()) return;
        secure_zero(buf_.data(), buf_.size());
        buf_.resize(1);
    }
    // Zeroes the whole storage, spare capacity included, and empties the string.
    void wipe() noexcept {
        secure_zero(buf_.data(), buf_.capacity());
        buf_.clear();
    }
    void push_back(char c) {
        if (buf_.empty()) buf_.push_back('\0');
        buf_.back() = c;
        buf_.push_back('\0');
    }
    void pop_back() noexcept {
        buf_[size() - 1] = '\0';
        buf_.pop_back();
    }
    SecretString& append(const char* s, size_type n) {
        if (n == 0) return *this;
        if (buf_.empty()) buf_.push_back('\0');
        buf_.pop_back();
        buf_.insert(buf_.end(), s, s + n);
        buf_.push_back('\0');
        return *this;
    }
    SecretString& append(std::string_view v) { return append(v.data(), v.size()); }
    SecretString& assign(const char* s, size_type n) {
        clear();
        return append(s, n);
    }
    SecretString& append(size_type n, char c) {
        for (size_type i = 0; i < n; ++i) push_back(c);
        return *this;
    }
    SecretString& operator+=(std::string_view v) { return append(v); }
    SecretString& operator+=(char c) {
        push_back(c);
        return *this;
    }
    void resize(size_type n, char c = '\0') {
        const size_type old = size();
        if (n < old) {
            secure_zero(buf_.data() + n, old - n);
            buf_.resize(n + 1);
        } else {
            append(n - old, c);
        }
    }
    void swap(SecretString& o) noexcept { buf_.swap(o.buf_); }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SecretString& a, const char* b) noexcept { return a.view() == b; }

private:
    static char* empty_text() noexcept {
        static char nul = '\0';
        return &nul;
    }
    std::vector<char, ZeroingAllocator<char>> buf_;
};

inline SecretBytes secret_bytes(std::string_view v) {
    return SecretBytes(v.begin(), v.end());
}

}  // namespace qvl
