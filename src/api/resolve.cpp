/*
 * Works out which host names a call to an origin needs resolved, and turns them into entries for
 * libcurl. `route_to` comes first: it decides between the proxy and a direct connection, then
 * sorts each host into names to look up or hosts libcurl answers itself.
 * `ResolvedNames::entry_for` then takes one such name and gives its addresses, from what it keeps
 * or from a new lookup. Lookup failures leave as a `CliError`, worded for the user.
 */
#include "api/resolve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "error/api_error.hpp"
#include "error/error.hpp"
#include "error/memory_end.hpp"
#include "platform/host_lookup.hpp"
#include "platform/platform.hpp"
#include "url/url.hpp"

namespace qvl::api {

namespace {

// ASCII only and independent of the locale; bytes outside A-Z come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Whether `address` lies in `network`/`bits` (0: the whole address), both
// of the family `family`.
bool in_network(int family, const std::string& address, const std::string& network, unsigned bits) {
    // Sixteen bytes hold either family; IPv4 uses the first four.
    unsigned char a[16] = {}, n[16] = {};
    const unsigned size = family == AF_INET ? 4 : 16;
    if (bits == 0) bits = size * 8;
    if (bits > size * 8) return false;
    // Text that is not an address of this family matches nothing, so names and addresses of the
    // other family in a list are passed over.
    if (::inet_pton(family, address.c_str(), a) != 1 || ::inet_pton(family, network.c_str(), n) != 1) return false;
    for (unsigned i = 0; i < size && bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
        const unsigned char mask = static_cast<unsigned char>(bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((a[i] ^ n[i]) & mask) return false;
    }
    return true;
}

// A proxy as libcurl reads it.
struct ProxyParts {
    std::string host;  // IPv6 in brackets
    std::uint16_t port = 0;
    bool resolves_origin = false;  // SOCKS4 or SOCKS5 with local resolution
};

// libcurl's own reading of its proxy (its URL parser with the same flags),
// so that the names looked up are the ones it will ask for; nothing when
// libcurl refuses the proxy.
std::optional<ProxyParts> read_proxy(const std::string& proxy) {
    // Whether a step of libcurl's parser succeeded. It tells some refusals in
    // other words (a host it could not decode is CURLUE_URLDECODE): a proxy
    // read short of memory would pass for one libcurl refuses, and libcurl
    // would then look its name up.
    auto done = [](auto step) {
        // Must exist before the step runs, so that it sees a refusal of memory during it.
        const RefusalWatch watch;
        const CURLUcode rc = step();
        if (rc == CURLUE_OUT_OF_MEMORY || (rc != CURLUE_OK && watch.refused()))
            throw CliError::out_of_memory("reading the proxy");
        return rc == CURLUE_OK;
    };
    const std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), &curl_url_cleanup);
    if (!u) throw CliError::out_of_memory("reading the proxy");
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (!done([&] { return curl_url_get(u.get(), which, &text, flags); }) || text == nullptr) return std::nullopt;
        // The text belongs to libcurl's allocator; holding it here frees it even when the copy
        // into a string throws.
        const std::unique_ptr<char, void (*)(void*)> held(text, &curl_free);
        return std::string(text);
    };
    const auto set = [&] {
        // The flags accept schemes that libcurl has no transfer protocol for, such as socks5, and
        // a proxy written without any scheme, such as "proxy.example:3128".
        return curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
    };
    if (!done(set)) return std::nullopt;
    const std::optional<std::string> scheme = part(CURLUPART_SCHEME, 0);
    std::optional<std::string> host = part(CURLUPART_HOST, CURLU_URLDECODE);
    if (!scheme || !host || host->empty()) return std::nullopt;
    ProxyParts p;
    std::uint16_t default_port = 1080;
    if (same_text(*scheme, "https")) {
        default_port = 443;
    } else if (same_text(*scheme, "socks5") || same_text(*scheme, "socks4") || same_text(*scheme, "socks")) {
        p.resolves_origin = true;
    } else if (!same_text(*scheme, "http") && !same_text(*scheme, "socks5h") && !same_text(*scheme, "socks4a")) {
        return std::nullopt;
    }
    const std::optional<std::string> port = part(CURLUPART_PORT, 0);
    // Without a port in the URL the part is absent and the default applies. The cast loses
    // nothing, since libcurl's parser refuses ports above 65535.
    p.port = port ? static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10)) : default_port;
    p.host = std::move(*host);
    return p;
}

// "Cannot reach {origin}: ..." of a connection that could not be made.
CliError unreachable(const std::string& origin, bool timed_out, std::string cause) {
    return CliError::general("Cannot reach " + origin + ": " +
                             describe_transport_error({timed_out, true, {std::move(cause)}}));
}

}  // namespace

bool detail::answered_without_lookup(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') return true;
    const std::string_view local = "localhost";
    if (same_text(host, local)) return true;
    // Wants a dot and at least one character before it: "a.localhost" passes, ".localhost" does
    // not.
    if (host.size() > local.size() + 1 && host[host.size() - local.size() - 1] == '.' &&
        same_text(host.substr(host.size() - local.size()), local))
        return true;
    in_addr v4{};
    // `inet_pton` takes only the full dotted form, so "127.1" counts as a name to look up.
    return ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

bool detail::exempt_from_proxy(std::string_view host, std::string_view no_proxy) {
    if (host.empty()) return false;
    if (no_proxy == "*") return true;
    // Zero stands for a name; otherwise it is the address family. It decides below whether a token
    // is compared as a domain suffix or as a network.
    int family = 0;
    std::string name(host);
    if (host.front() == '[' && host.back() == ']') {
        name = std::string(host.substr(1, host.size() - 2));
        family = AF_INET6;
    } else if (in_addr v4{}; ::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        family = AF_INET;
    } else if (name.back() == '.') {
        name.pop_back();
    }
    std::size_t i = 0;
    while (i < no_proxy.size()) {
        const std::size_t end = no_proxy.find_first_of(", \t", i);
        std::string_view token = no_proxy.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        // Steps past the separator, or to the end after the last token. Neighbouring separators,
        // as in "a, b", give an empty token that is skipped.
        i = end == std::string_view::npos ? no_proxy.size() : end + 1;
        if (token.empty()) continue;
        if (family == 0) {
            if (token.back() == '.') token.remove_suffix(1);
            if (!token.empty() && token.front() == '.') token.remove_prefix(1);
            if (token.empty() || token.size() > name.size()) continue;
            const std::string_view tail = std::string_view(name).substr(name.size() - token.size());
            // The match must begin at a label: "example.com" covers "api.example.com", where a dot
            // precedes the tail, but not "badexample.com", where a "d" does.
            if (same_text(tail, token) && (token.size() == name.size() || name[name.size() - token.size() - 1] == '.'))
                return true;
        } else {
            const std::size_t slash = token.find('/');
            const std::string network(token.substr(0, slash));
            const std::string length = slash == std::string_view::npos ? "0" : std::string(token.substr(slash + 1));
            // Text that is no number gives 0, which means the whole address. A negative length
            // becomes a huge unsigned value, which `in_network` refuses as longer than the
            // address.
            const unsigned bits = static_cast<unsigned>(std::atoi(length.c_str()));
            if (in_network(family, name, network, bits)) return true;
        }
    }
    return false;
}

Route route_to(const std::string& origin, const std::optional<std::string>& proxy,
               const std::optional<std::string>& no_proxy) {
    const std::optional<url::Url> u = url::parse_url(origin);
    if (!u || !u->host) throw CliError::usage("Invalid server URL");
    const std::uint16_t port = u->port ? *u->port : url::default_port(u->scheme).value_or(443);
    Route r;
    // Each host goes one way only: flagged as libcurl's own to answer, or listed for lookup.
    auto add = [&](const std::string& host, std::uint16_t at, bool is_proxy) {
        if (detail::answered_without_lookup(host))
            r.answered_by_libcurl = true;
        else
            r.names.push_back(NameToResolve{host, at, is_proxy});
    };
    if (!proxy || proxy->empty() || (no_proxy && detail::exempt_from_proxy(*u->host, *no_proxy))) {
        add(*u->host, port, false);
        return r;
    }
    // Set before the proxy is read, so that libcurl still receives a proxy that cannot be read and
    // the call does not go direct.
    r.proxy = *proxy;
    const std::optional<ProxyParts> p = read_proxy(*proxy);
    if (!p) return r;
    add(p->host, p->port, true);
    if (p->resolves_origin) add(*u->host, port, false);
    return r;
}

std::string ResolvedNames::entry_for(const NameToResolve& name, std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds allowed, const std::string& origin,
                                     const CancelToken& cancel) {
    using clock = std::chrono::steady_clock;
    std::vector<std::string> addresses;
    {
        // The lock covers only the map, not the lookup, so a slow name does not hold up other
        // threads. Two threads may therefore look up the same name at once; the later result
        // replaces the earlier.
        const std::lock_guard hold(lock_);
        // The key is the host without its port, so calls to different ports share the addresses.
        const auto at = kept_.find(name.host);
        if (at != kept_.end() && clock::now() < at->second.until) addresses = at->second.addresses;
    }
    if (addresses.empty()) {
        platform::HostLookup got = platform::look_up_host(name.host, deadline, cancel);
        using Outcome = platform::HostLookup::Outcome;
        switch (got.outcome) {
            case Outcome::Found: break;
            case Outcome::NotFound:
                // libcurl's words, which the errors of a call have always carried.
                throw unreachable(origin, false,
                                  (name.proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + name.host);
            case Outcome::TimedOut:
                // `allowed` serves this message only; the wait itself is bounded by `deadline`.
                throw unreachable(origin, true, "Resolving timed out after " + std::to_string(allowed.count()) +
                                                    " milliseconds");
            case Outcome::NoMemory: throw CliError::out_of_memory("the request to " + origin);
            case Outcome::NoThread: {
                CliError e = CliError::general("Cannot start a thread: " + got.failure);
                if (platform::names_memory(got.failure)) e.os_error = ENOMEM;  // a shortage, as any other
                throw e;
            }
            case Outcome::Cancelled: throw interrupted_error(cancel.signal(), "Interrupted.");
        }
        addresses = std::move(got.addresses);
        const std::lock_guard hold(lock_);
        // Only a successful lookup gets here, so a failure is not kept and the next call asks
        // again. This also overwrites an expired entry, which otherwise stays in the map.
        kept_[name.host] = Kept{addresses, clock::now() + kKept};
    }
    std::string entry = name.host + ":" + std::to_string(name.port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) entry += ',';
        const bool v6 = addresses[i].find(':') != std::string::npos;
        entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
    }
    return entry;
}

}  // namespace qvl::api
