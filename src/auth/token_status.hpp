#pragma once
// What `status`, `doctor` and the MCP status tool report about sign-in and
// unlock: gathered without decrypting anything. A request that fails leaves
// its fields unknown; one that memory or descriptors ran short for is kept in
// `shortage`, which every caller throws (after its own interrupt check).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "lease/status.hpp"
#include "platform/cancel.hpp"

namespace qvl {

struct SessionContext;

// Fields in their printed order.
struct StatusReport {
    std::string cliVersion;
    std::string profile;
    bool loggedIn = false;
    std::optional<std::string> server;
    std::optional<std::string> tokenSource;  // "QVL_TOKEN" or "config"
    std::optional<nlohmann::json> user;      // {email, id, name}
    std::optional<nlohmann::json> token;     // {expiresAt, id, name, scope, teamIds}
    std::optional<bool> tokenValid;
    std::optional<std::string> tokenError;
    std::optional<std::string> tokenErrorCode;
    LeaseStatus lease;
    std::vector<RingLeaseStatus> ringLeases;
    std::optional<std::uint32_t> apiVersion;
    std::optional<std::string> minCliVersion;
    bool upgradeRequired = false;
    // Not printed but thrown: the failure of a request that memory or
    // descriptors ran short for, which left the fields above unknown rather
    // than failed.
    std::optional<CliError> shortage;
};

// At most two requests: GET cli/meta (without the token), then cli/whoami.
StatusReport check_token_status(const SessionContext& session, const CancelToken& cancel = CancelToken::none());

// Dotted versions compared by their first three numbers.
bool version_older_than(std::string_view a, std::string_view b);

}  // namespace qvl
