#pragma once
// libcurl's memory: every block it gives back (request buffers holding the
// Authorization header, answer buffers) is wiped first.
#include <cstddef>

namespace qvl::api {

// curl_global_init with allocation functions whose free and realloc zero the
// whole block (as malloc_usable_size sizes it) before releasing it. Once per
// process (main calls it at start, while memory is there); later calls do
// nothing. A failure throws (CliError::out_of_memory for memory) and the
// next call tries again.
void init_curl_with_wiping_memory();

// Called with each block libcurl releases, after it was wiped and before it
// is freed; for tests. Null (the default) calls nothing.
using CurlReleaseObserver = void (*)(const void* block, std::size_t size) noexcept;
void set_curl_release_observer(CurlReleaseObserver observer) noexcept;

}  // namespace qvl::api
