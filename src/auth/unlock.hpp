#pragma once
// `qvl unlock`: the personal vault identity by passphrase or by browser
// approval, sealed into a lease; keyring unlocks are handed on. Synchronous;
// the command runs it on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/client.hpp"
#include "auth/browser_prompt.hpp"
#include "auth/passphrase.hpp"
#include "auth/unlock_outcome.hpp"
#include "config/session.hpp"
#include "lease_files/lease_file.hpp"
#include "relay/browser_unlock.hpp"

namespace qvl::auth {

struct UnlockRequest {
    std::optional<std::pair<std::string, std::string>> keyring;  // (keyring, team)
    std::optional<PassphraseSource> passphrase;                  // Stdin or File; Prompt is chosen here
    std::uint64_t ttlSeconds = 1800;
    bool raw = false;
    bool browser = false;
};

// The warning when the replaced lease could not be revoked on the service.
std::optional<std::string> revoke_warning_personal(const SessionContext& session,
                                                   const std::optional<LeaseSummary>& previous,
                                                   const std::string& newLeaseId, const CancelToken& token);

// Once the service made the new lease, a failure before it is stored
// revokes it (a shortage too); `untold` gets the warnings that a shortage
// ending the unlock must still give (NewLeaseWarnings).
UnlockOutcome unlock_identity(const UnlockRequest& input, SessionContext& session, UnlockPrompter& prompter,
                              relay::InterruptWaiter& interrupt, UntoldWarnings& untold);

}  // namespace qvl::auth
