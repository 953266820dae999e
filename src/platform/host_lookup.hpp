#pragma once
// A host name looked up by the system's resolver (getaddrinfo, and through
// it NSS: /etc/hosts, DNS, ...) on a thread of the program's own, which the
// caller waits for only until a deadline or a cancellation: a lookup stuck
// inside the C library (a lock it left held) is abandoned, never joined.
#include <chrono>
#include <string>
#include <vector>

#include "platform/cancel.hpp"

namespace qvl::platform {

struct HostLookup {
    enum class Outcome { Found, NotFound, NoMemory, NoThread, TimedOut, Cancelled };
    Outcome outcome = Outcome::NotFound;
    // Found: the numeric addresses of stream sockets, IPv6 ones without brackets.
    std::vector<std::string> addresses;
    // NotFound: the resolver's words; NoThread: why the thread could not start
    // (thread_start_failure).
    std::string failure;
};

// Looks `host` up (any address family) on a new thread, named "qvl-resolve",
// and waits for it until `deadline` (TimedOut) or until `cancel` fires
// (Cancelled); the thread, abandoned then, owns all it touches and frees it
// whenever it returns. A failure is NoMemory when memory was its cause: the
// resolver said so (EAI_MEMORY, errno ENOMEM) or memory is short right after
// it (the resolver tells some refusals as a name not found or a temporary
// failure). Throws std::bad_alloc when the lookup's own record cannot be made.
HostLookup look_up_host(const std::string& host, std::chrono::steady_clock::time_point deadline,
                        const CancelToken& cancel);

}  // namespace qvl::platform
