#pragma once
// Descriptors 0 to 2 are held from the start (a closed one by /dev/null), so
// a library never owns one of them. One that closes one anyway frees its
// number for the next socket or file, which its next stray close then ends.

namespace qvl::platform {

// From now on, close() called from the code of the shared object that holds
// `symbol` leaves 0, 1 and 2 open (and says it closed them). Once, before
// that library runs; allocates nothing.
void keep_standard_descriptors_from(const void* symbol) noexcept;
// Whether a close() called from `code` leaves 0, 1 and 2 open.
bool keeps_standard_descriptors(const void* code) noexcept;

}  // namespace qvl::platform
