#pragma once
// What an unlock ends with: the outcome the command prints, the errors of
// an interrupted one, and the small checks of the unlock command's options.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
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

enum class UnlockCancelStage { CreatingLease = 0, StoringLease = 1, RevokingPrevious = 2 };

// Code "interrupted", signal 2, the stage's message.
CliError unlock_cancelled_error(UnlockCancelStage stage);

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
