#pragma once
// URL parsing and serialisation by the WHATWG URL rules, for absolute URLs,
// and the check that every server origin passes. The parser is pure: no
// network access. A host it maps through ICU (non-ASCII or "xn--") may fail
// for want of memory: that throws CliError::out_of_memory, never reads as a
// URL that is not valid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::url {

struct Url {
    std::string scheme;  // lower case, without the ':'
    std::string username;  // percent-encoded, as serialised
    std::string password;  // percent-encoded, as serialised
    // Serialised host: a lower-case domain, dotted IPv4, "[v6]" or an opaque
    // host. Absent for URLs without an authority (mailto:, data:, ...); empty
    // for an empty host (file:///x).
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
    // Serialised path: "/a/b" for hierarchical URLs, the text after the
    // scheme for opaque paths (mailto:user@example.com).
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;     // without '?'; present-but-empty is kept
    std::optional<std::string> fragment;  // without '#'; present-but-empty is kept

    bool is_special() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
    std::string origin() const;
    // The full serialisation.
    std::string href() const;
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are
// trimmed and tabs and line breaks inside are removed first. Returns nothing
// when the text is not a valid absolute URL; throws when ICU's host mapping
// could not be done (memory: CliError::out_of_memory).
std::optional<Url> parse_url(std::string_view input);

bool is_special_scheme(std::string_view scheme);
// Default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-encodes one path segment so that it stays exactly one segment of a
// special URL: C0 controls, DEL, space, " # % / < > ? \ ` { } and every
// non-ASCII byte become %XX (upper-case hex). "." and ".." are returned as
// they are; callers that append segments must treat them themselves.
std::string encode_path_segment(std::string_view segment);

}  // namespace qvl::url

namespace qvl {

// The origin used when no server is configured; also named in the refusal
// of validate_server_url.
extern const char* const kDefaultServerOrigin;

// Trims, parses by the WHATWG URL rules and returns the serialised origin;
// anything but an https origin (http only for loopback names) is refused
// with code "usage"; a host that could not be mapped for want of memory is
// a shortage, not a refusal.
std::string validate_server_url(std::string_view text);

}  // namespace qvl
