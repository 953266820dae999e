#pragma once
// glibc's name services (NSS: the passwd and hosts databases as
// nsswitch.conf lists them) and its resolver's configuration are made on
// first use, and glibc does not survive a refusal there: a null state is
// read (SIGSEGV), an assertion fails (SIGABRT), or the resolver's lock is
// left held and every later lookup waits for ever. They are made at start
// instead, while memory is there.
#include <filesystem>
#include <optional>

namespace qvl::platform {

// Sets up NSS and the resolver's configuration (sethostent, which reads
// nsswitch.conf and resolv.conf), and without HOME looks the user's home up
// (passwd_home). Once, in main, after prepare_memory_end and before any
// thread. The heap room the set-up takes is had first; a refusal that glibc
// still meets in it (reported through errno, or as its crash: only an
// allocator that refuses what the heap holds can cause one) ends the start
// as a shortage. Throws CliError::out_of_memory.
void prepare_name_services();

// The home directory the passwd database gives the effective user, looked
// up once (at start when HOME is unset); none when it has no entry or no
// home there. Throws CliError::out_of_memory when the lookup was refused
// memory (it is tried again on the next call).
std::optional<std::filesystem::path> passwd_home();

}  // namespace qvl::platform
