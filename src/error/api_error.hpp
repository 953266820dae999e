#pragma once
// Turning the service's refusals and transport failures into CliError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"

namespace qvl {

// The service's error code of a failed answer: /data/code, else /data/error
// (only when "data" is a non-empty object), else the top-level "error". The
// first member present decides; it counts only when it is a string.
std::optional<std::string> parse_error_body(const nlohmann::json& body);

// The message the service sent with a refusal: the top-level "statusMessage"
// or, for the general error mapping, "message" when "statusMessage" is absent.
// The first member found decides: a string through clip_text(500), nothing
// when it is not a string or clips to nothing. The unlock and relay refusals
// read "statusMessage" only.
enum class MessageKeys { StatusMessageOrMessage, StatusMessageOnly };
std::optional<std::string> service_message(const nlohmann::json& body,
                                           MessageKeys keys = MessageKeys::StatusMessageOrMessage);

// A refused answer (status outside 2xx/3xx; body read as JSON, null when empty
// or not JSON) as a CliError carrying the status.
CliError map_api_error(std::uint16_t status, const nlohmann::json& body);

CliError identity_reset_hold_error(std::optional<std::string> message = std::nullopt);

// A POST/PATCH whose answer was lost: the change may or may not have happened.
CliError outcome_unknown_error(std::string_view method, std::string_view origin, std::string_view cause);
// The same for a write that memory cut short: its cause names memory and it
// counts as a shortage (os error ENOMEM), its outcome still unknown.
CliError outcome_unknown_for_want_of_memory(std::string_view method, std::string_view origin, std::string_view cause);

// What the HTTP client knows about a failed exchange. `causes` is the chain
// of underlying errors, the immediate cause first; the client's own top-level
// text is not part of it.
struct TransportFailure {
    bool timed_out = false;
    bool connect_failed = false;
    std::vector<std::string> causes;
};
std::string describe_transport_error(const TransportFailure& failure);

}  // namespace qvl
