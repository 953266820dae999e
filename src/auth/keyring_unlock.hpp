#pragma once
// `qvl unlock --keyring --team`: a team vault key through browser approval,
// sealed into a keyring lease.
#include <cstdint>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "auth/browser_prompt.hpp"
#include "auth/unlock_outcome.hpp"
#include "config/session.hpp"
#include "relay/browser_unlock.hpp"

namespace qvl::auth {

UnlockOutcome unlock_keyring(const std::string& keyring, const std::string& team, std::uint64_t ttlSeconds,
                             std::uint64_t epoch, const SessionContext& session, const api::ApiClient& client,
                             const Profile& profile, UnlockPrompter& prompter, relay::InterruptWaiter& interrupt,
                             UntoldWarnings& untold);

}  // namespace qvl::auth
