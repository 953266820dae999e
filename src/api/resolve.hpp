#pragma once
// The names the service client looks up itself, before libcurl connects:
// libcurl's own resolver thread, refused memory, crashes in glibc or leaves
// its lock held, and libcurl then joins it for ever. The client works out
// what libcurl would look up (the origin without a proxy, the proxy's host
// with one, and the origin too through a SOCKS proxy that resolves locally),
// looks each name up on a thread it may abandon (platform::look_up_host) and
// hands libcurl the addresses (CURLOPT_RESOLVE); libcurl is refused any
// lookup of its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.hpp"

namespace qvl::api {

// One name libcurl would ask a resolver for.
struct NameToResolve {
    std::string host;  // as libcurl looks it up: the URL's host, a trailing dot kept
    std::uint16_t port = 0;
    bool proxy = false;  // the proxy's host, else the origin's
};

// How one origin is reached under the environment's proxy settings.
struct Route {
    std::string proxy;  // what libcurl is given as its proxy; empty: none
    std::vector<NameToResolve> names;
    // A host of the route libcurl answers itself (an address, localhost):
    // libcurl then starts its "lookup" of it, which must be let through.
    bool answered_by_libcurl = false;
};

// The route to `origin` (a validated server origin): `proxy` unless the
// origin's host is in `no_proxy`, and the names to look up. A proxy libcurl
// cannot read gets no names: libcurl refuses it before any lookup. Throws
// CliError::out_of_memory.
Route route_to(const std::string& origin, const std::optional<std::string>& proxy,
               const std::optional<std::string>& no_proxy);

// The addresses of the names the client looked up, kept for a while (as
// libcurl's own DNS cache keeps them) so that a session does not ask for
// every call, and not for ever. Shared by the copies of a client.
class ResolvedNames {
public:
    static constexpr std::chrono::seconds kKept{60};

    // The CURLOPT_RESOLVE entry of `name` ("host:port:addr,[v6addr]"), from
    // what is kept or looked up now, waiting until `deadline` at most.
    // Throws what the call then ends with: "Cannot reach {origin}: connection
    // failed: Could not resolve host: NAME" (proxy for the proxy's name),
    // "... request timed out: Resolving timed out after N milliseconds",
    // out of memory, "Cannot start a thread: ...", or the interrupt.
    std::string entry_for(const NameToResolve& name, std::chrono::steady_clock::time_point deadline,
                          std::chrono::milliseconds allowed, const std::string& origin, const CancelToken& cancel);

private:
    struct Kept {
        std::vector<std::string> addresses;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex lock_;
    std::map<std::string, Kept> kept_;
};

namespace detail {

// Whether libcurl answers for `host` (a URL's host, IPv6 in brackets)
// without a resolver: an IPv4 or IPv6 address, localhost or a name under it.
bool answered_without_lookup(std::string_view host);

// Whether `host` (a URL's host, IPv6 in brackets) is exempt from the proxy
// by `no_proxy`, by libcurl's rules: "*" alone exempts every host; else a
// list separated by commas (or blanks) of names, each matching itself and
// the names under it, case-insensitively, a leading dot and a trailing dot
// of either side ignored; and of addresses, with an optional /bits prefix
// length, matching an address host alone.
bool exempt_from_proxy(std::string_view host, std::string_view no_proxy);

}  // namespace detail

}  // namespace qvl::api
