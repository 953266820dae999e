#include "platform/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "error/memory_end.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"
#include "platform/test_pause.hpp"

namespace qvl::platform {

namespace {

// What the caller and the thread share; the thread's reference keeps it
// alive after a caller that stopped waiting.
struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    HostLookup result;
    std::string host;
    bool pause = false;
};

HostLookup resolve(const std::string& host) {
    HostLookup r;
    const RefusalWatch watch;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = 0;
    int err = 0;
    // A failure is asked once more before it is told: glibc tells a moment's
    // refusal inside its modules as a name not found or a temporary failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        err = errno;
        if (rc == 0 || rc == EAI_MEMORY || err == ENOMEM || watch.refused()) break;
    }
    if (rc != 0) {
        // glibc tells some refusals as a name not found or a temporary
        // failure, errno overwritten: memory still short says which it was.
        if (rc == EAI_MEMORY || err == ENOMEM || watch.refused() || memory_short_now()) {
            r.outcome = HostLookup::Outcome::NoMemory;
        } else {
            r.failure = ::gai_strerror(rc);
        }
        return r;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* at = nullptr;
        if (a->ai_family == AF_INET)
            at = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            at = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (at == nullptr || ::inet_ntop(a->ai_family, at, text, sizeof text) == nullptr) continue;
        if (std::find(r.addresses.begin(), r.addresses.end(), text) == r.addresses.end())
            r.addresses.emplace_back(text);
    }
    r.outcome = r.addresses.empty() ? HostLookup::Outcome::NotFound : HostLookup::Outcome::Found;
    if (r.addresses.empty()) r.failure = "no address for a stream socket";
    return r;
}

void look_up(std::shared_ptr<Pending> p) {
    ::pthread_setname_np(::pthread_self(), "qvl-resolve");
    if (p->pause)
        for (;;) ::pause();
    HostLookup r;
    try {
        r = resolve(p->host);
    } catch (const std::bad_alloc&) {
        r = HostLookup{HostLookup::Outcome::NoMemory, {}, {}};
    }
    const std::lock_guard hold(p->m);
    p->result = std::move(r);
    p->done = true;
    p->cv.notify_all();
}

}  // namespace

HostLookup look_up_host(const std::string& host, std::chrono::steady_clock::time_point deadline,
                        const CancelToken& cancel) {
    auto p = std::make_shared<Pending>();
    p->host = host;
    p->pause = pause_resolving_for_test();
    try {
        start_detached_thread([p] { look_up(p); });
    } catch (const std::system_error& e) {
        return HostLookup{HostLookup::Outcome::NoThread, {}, thread_start_failure(e.code().value())};
    }
    // Made before the wait's lock is taken: a token already cancelled runs
    // it at once, and it takes that lock.
    const CancelCallback wake(cancel, [p] {
        const std::lock_guard hold(p->m);
        p->cv.notify_all();
    });
    std::unique_lock lk(p->m);
    while (!p->done) {
        if (cancel.cancelled()) return HostLookup{HostLookup::Outcome::Cancelled, {}, {}};
        if (p->cv.wait_until(lk, deadline) == std::cv_status::timeout && !p->done && !cancel.cancelled())
            return HostLookup{HostLookup::Outcome::TimedOut, {}, {}};
    }
    return std::move(p->result);
}

}  // namespace qvl::platform
