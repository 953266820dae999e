/*
 * Gives libcurl malloc-style functions that zero a block before it returns to the heap, and
 * installs them once per process. Free and realloc both end in one release step, which wipes,
 * tells the optional observer and then frees. The functions that hand out blocks pass each result
 * through the refusal count, which setup reads to tell lack of memory from other failures.
 */
#include "api/curl_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "error/error.hpp"
#include "error/memory_end.hpp"
#include "platform/secure.hpp"
#include "platform/stray_close.hpp"

namespace qvl::api {

namespace {

std::atomic<CurlReleaseObserver> g_observer{nullptr};

// The pointer must not be null. The observer runs before the free, so it may read the block but
// must not keep the pointer.
void release(void* p) {
    const std::size_t n = malloc_usable_size(p);
    secure_zero(p, n);
    if (CurlReleaseObserver observe = g_observer.load(std::memory_order_acquire)) observe(p, n);
    std::free(p);
}

// A refusal is counted: libcurl tells it as the failure of what it was doing.
void* counted(void* p) { return counted_allocation(p); }

void* wiping_malloc(std::size_t n) { return counted(std::malloc(n)); }

void wiping_free(void* p) {
    if (p != nullptr) release(p);
}

// Always a new block: realloc in place could leave the old tail behind
// unwiped when it moves.
void* wiping_realloc(void* p, std::size_t n) {
    if (p == nullptr) return counted(std::malloc(n));
    // A size of 0 asks for one byte, since malloc(0) may return null, which would read as a
    // refusal.
    void* q = counted(std::malloc(n == 0 ? 1 : n));
    // After a refusal the old block is left as it was and still belongs to the caller, as with
    // realloc.
    if (q == nullptr) return nullptr;
    // Growing copies the old block's whole usable size, shrinking only n bytes, so neither block
    // is overrun.
    std::memcpy(q, p, std::min(n, malloc_usable_size(p)));
    release(p);
    return q;
}

char* wiping_strdup(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    auto* d = static_cast<char*>(counted(std::malloc(n)));
    if (d != nullptr) std::memcpy(d, s, n);
    return d;
}

void* wiping_calloc(std::size_t count, std::size_t size) { return counted(std::calloc(count, size)); }

}  // namespace

void init_curl_with_wiping_memory() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::keep_standard_descriptors_from(reinterpret_cast<const void*>(&curl_global_init_mem));
        const RefusalWatch watch;
        const CURLcode rc = curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc,
                                                 wiping_strdup, wiping_calloc);
        // A refusal noticed during setup counts as lack of memory even when libcurl reports it
        // under another code.
        if (rc == CURLE_OUT_OF_MEMORY || (rc != CURLE_OK && watch.refused()))
            throw CliError::out_of_memory("setting up the HTTP client");
        if (rc != CURLE_OK)
            throw CliError::general(std::string("Cannot set up the HTTP client: ") + curl_easy_strerror(rc));
    });
}

void set_curl_release_observer(CurlReleaseObserver observer) noexcept {
    g_observer.store(observer, std::memory_order_release);
}

}  // namespace qvl::api
