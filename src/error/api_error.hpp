#pragma once
// Turning the service's refusals and transport failures into CliError, and
// the one check that every server origin passes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"

namespace qvl {

// The origin used when no server is configured; also named in the refusal
// of validate_server_url.
extern const char* const kDefaultServerOrigin;

// The service's error code of a failed answer: /data/code, else /data/error
// (only when "data" is a non-empty object), else the top-level "error". The
// first member present decides; it counts only when it is a string.
std::optional<std::string> parse_error_body(const nlohmann::json& body);

// A refused answer (status outside 2xx/3xx; body read as JSON, null when empty
// or not JSON) as a CliError carrying the status.
CliError map_api_error(std::uint16_t status, const nlohmann::json& body);

CliError identity_reset_hold_error(std::optional<std::string> message = std::nullopt);

// A POST/PATCH whose answer was lost: the change may or may not have happened.
CliError outcome_unknown_error(std::string_view method, std::string_view origin, std::string_view cause);

// What the HTTP client knows about a failed exchange. `causes` is the chain
// of underlying errors, the immediate cause first; the client's own top-level
// text is not part of it.
struct TransportFailure {
    bool timed_out = false;
    bool connect_failed = false;
    std::vector<std::string> causes;
};
std::string describe_transport_error(const TransportFailure& failure);

// Trims, parses by the WHATWG URL rules and returns the serialised origin;
// anything but an https origin (http only for loopback names) is refused
// with code "usage".
std::string validate_server_url(std::string_view text);

}  // namespace qvl
