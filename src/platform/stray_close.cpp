// The program's close(): the system call, except for the stray closes of
// keep_standard_descriptors_from. libcurl 7.88's threaded resolver, refused
// memory after its thread data was zeroed and before its socket pair was
// made, closes descriptor 0 twice; a socket that took the number meanwhile
// (another request's wake-up pair) was lost, and its transfer polled a
// closed descriptor in a busy loop.
#include "platform/stray_close.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace qvl::platform {

namespace {

// The executable segments of the guarded library: [lo, hi).
std::atomic<std::uintptr_t> g_lo{0};
std::atomic<std::uintptr_t> g_hi{0};

struct Segments {
    const char* name;
    std::uintptr_t lo = UINTPTR_MAX;
    std::uintptr_t hi = 0;
};

int find_segments(dl_phdr_info* info, std::size_t, void* p) {
    auto* s = static_cast<Segments*>(p);
    if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, s->name) != 0) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < s->lo) s->lo = start;
        if (start + ph.p_memsz > s->hi) s->hi = start + ph.p_memsz;
    }
    return 1;
}

}  // namespace

void keep_standard_descriptors_from(const void* symbol) noexcept {
    Dl_info info{};
    if (::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return;
    // Not this program's own code (an address taken through its PLT).
    Dl_info own{};
    if (::dladdr(reinterpret_cast<const void*>(&keep_standard_descriptors_from), &own) != 0 &&
        own.dli_fbase == info.dli_fbase)
        return;
    Segments s{info.dli_fname};
    ::dl_iterate_phdr(&find_segments, &s);
    if (s.lo >= s.hi) return;
    g_hi.store(s.hi, std::memory_order_relaxed);
    g_lo.store(s.lo, std::memory_order_release);
}

bool keeps_standard_descriptors(const void* code) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(code);
    const std::uintptr_t lo = g_lo.load(std::memory_order_acquire);
    return lo != 0 && at >= lo && at < g_hi.load(std::memory_order_relaxed);
}

}  // namespace qvl::platform

// The sanitisers' own close() must see every close.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVL_NO_CLOSE_GUARD
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QVL_NO_CLOSE_GUARD
#endif
#endif

#ifndef QVL_NO_CLOSE_GUARD
// Async-signal-safe, as close() is: the forked children of `run` use it.
extern "C" int close(int fd) {
    if (fd >= 0 && fd <= 2 && qvl::platform::keeps_standard_descriptors(__builtin_return_address(0))) return 0;
    return static_cast<int>(::syscall(SYS_close, fd));
}
#endif
