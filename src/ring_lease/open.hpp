#pragma once
// Opening one keyring lease file for an operation on a team's content.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lease/open.hpp"

namespace qvl {

// The opened lease; nothing when the file does not fit this team, server,
// account or token, or is no longer live; or throws its CliError. A lease
// that the service ended is retired and its id appended to `ended`.
std::optional<OpenedLease> load_ring_lease(const api::ApiClient& client, const Profile& profile,
                                           const std::filesystem::path& path, const std::string& teamId,
                                           std::vector<std::string>& ended,
                                           const CancelToken& cancel = CancelToken::none());

// "\"{label}\"" clipped to 64, or "keyring {id}" without a label.
std::string describe_keyring_lease(const std::string& label, const std::string& keyringId);

}  // namespace qvl
