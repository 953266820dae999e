// The program's operator new: what malloc refuses, a reserve may serve
// (memory_reserve.hpp says when).
#include <cstdlib>
#include <exception>
#include <new>

#include "error/memory_end.hpp"
#include "platform/memory_reserve.hpp"

// Sanitisers must see every allocation and its matching release.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVL_NO_MEMORY_RESERVE
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QVL_NO_MEMORY_RESERVE
#endif
#endif

#ifndef QVL_NO_MEMORY_RESERVE

void* operator new(std::size_t bytes) {
    // malloc(0) may return null, which would pass for a refusal below.
    if (bytes == 0) bytes = 1;
    for (;;) {
        if (void* p = std::malloc(bytes)) return p;
        qvl::note_refused_allocation();
        if (void* p = qvl::platform::from_reserve(bytes)) return p;
        // With no handler the refusal becomes std::bad_alloc. With one, malloc and then the
        // reserve are tried again each time it returns, so a handler has to free memory, replace
        // itself, throw or end the process, or this loop goes on for ever.
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t bytes) { return ::operator new(bytes); }

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    // The reserve is asked first because free() may only be given what malloc returned. The other
    // forms of delete below all end up here.
    if (!qvl::platform::back_to_reserve(p)) std::free(p);
}

void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

#endif
