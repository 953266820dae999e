#pragma once
// What an unlock ends with: the outcome the command prints, the errors of
// an interrupted one, and the small checks of the unlock command's options.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "lease/untold.hpp"
#include "platform/secure.hpp"

namespace qvl::auth {

struct UnlockedKeyring {
    std::string id;
    std::string label;
    std::string teamId;
    std::string teamName;
};

struct UnlockOutcome {
    std::string leaseId;
    std::string expiresAt;
    std::vector<std::string> exportWipeFailures;
    std::optional<SecretString> rawSession;
    std::optional<std::string> previousLeaseError;
    std::optional<UnlockedKeyring> keyring;
    std::string method;  // "passphrase" or "browser"
};

// The warnings of a new lease while the unlock makes it good, each built
// before its step (UntoldWarnings: told should a shortage end the unlock):
// the new lease could not be revoked, while it is not stored (its revocation
// settles it: revoke_new_lease); the unlock was saved, once it is; a lease it
// replaced may stay valid, until those are revoked or their own warning is in
// the outcome.
class NewLeaseWarnings {
public:
    // Before the lease is asked for: the request may have made one, which
    // stays valid. Stands until the lease's own warnings are built.
    static std::size_t requested(UntoldWarnings& untold);
    // Allocates: before the step that makes the lease good.
    NewLeaseWarnings(UntoldWarnings& untold, std::size_t requested, std::string_view what, const std::string& id,
                     const std::string& expiresAt);
    void stored(bool replaced_some) noexcept;
    void replaced_told() noexcept;
    // The warning that the new lease could not be revoked (the request's,
    // `requested`, until these are built): settled by its revocation.
    static std::size_t not_revoked(const std::optional<NewLeaseWarnings>& warnings, std::size_t requested) noexcept {
        return warnings ? warnings->not_revoked_ : requested;
    }

private:
    UntoldWarnings& untold_;
    std::size_t not_revoked_;
    std::size_t saved_;
    std::size_t replaced_;
};

// A lease request whose outcome is unknown (it failed after it was sent)
// also says that a lease it made stays valid; any other error passes.
CliError lease_request_error(CliError error);

enum class UnlockCancelStage { CreatingLease = 0, StoringLease = 1, RevokingPrevious = 2 };

// Code "interrupted", signal 2, the stage's message.
CliError unlock_cancelled_error(UnlockCancelStage stage);

// The revocation of the lease a stored one replaced, raced against the
// interrupt: an interrupt before, during or after it ends the unlock (the new
// lease stays in force), and a failure it caused is not reported.
template <class Interrupted, class Revoke>
std::optional<std::string> revoke_previous_unless_interrupted(Interrupted&& interrupted, Revoke&& revoke) {
    if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::RevokingPrevious);
    std::optional<std::string> warning;
    try {
        warning = revoke();
    } catch (const CliError&) {
        if (!interrupted()) throw;
    }
    if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::RevokingPrevious);
    return warning;
}

CliError identity_file_removed_error();
// A failure coded exactly "identity_changed" becomes the unlock's own
// wording (status kept); anything else passes unchanged.
CliError identity_changed_error(CliError error);

// --ttl: white space trimmed, a duration such as "30m", "2h" or "1h30m",
// from 1 minute to 8 hours inclusive; whole seconds.
std::uint64_t parse_ttl(std::string_view text);

// The text in double quotes with \" \\ \t \r \n and \u{..} escapes.
std::string quoted_text(std::string_view text);

}  // namespace qvl::auth
