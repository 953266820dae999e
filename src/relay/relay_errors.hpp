#pragma once
// What the program makes of the service's refusals during a browser unlock
// and a keyring lease creation.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "error/error.hpp"

namespace qvl::relay {

// The shared table of unlock codes; none for any other code. No status.
std::optional<CliError> relay_error_message(std::string_view code, const std::optional<std::string>& serviceMessage);

// A refused POST cli/unlock-requests.
CliError start_unlock_request_error(const api::ApiFailure& response);
// A keyring lease creation that failed with an error already made.
CliError keyring_unlock_error(CliError error);
// A refused keyring lease creation.
CliError unlock_request_error(const api::ApiFailure& response);
// "\"{label}\" ({id})" of one candidate object, or none.
std::optional<std::string> keyring_candidate_text(const nlohmann::json& element);

}  // namespace qvl::relay
