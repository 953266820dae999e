#pragma once
// The passphrase of a passphrase unlock: which wrapped identity it opens,
// where it is read from, and the errors of reading and unwrapping it.
#include <filesystem>
#include <variant>
#include <vector>

#include "api/records.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "platform/secure.hpp"

namespace qvl::auth {

struct PassphrasePrompt {};
struct PassphraseStdin {};
struct PassphraseFile {
    std::filesystem::path path;
};
using PassphraseSource = std::variant<PassphrasePrompt, PassphraseStdin, PassphraseFile>;

inline constexpr std::uint64_t kPassphraseLimit = 65536;

// The identity's secret-key text, proved against its publicKey.
SecretString read_unlock_passphrase(const api::Identity& identity, const PassphraseSource& source,
                                    const Profile& profile);

// With a passphrase: the no-terminal usage error; without: no_passphrase_method_error.
CliError no_terminal_error(bool hasPassphrase, const api::Identity& identity);
CliError no_passphrase_method_error(const std::vector<api::UnlockMethod>& methods);

// The wrapped identity a passphrase opens: the first passphrase method's,
// else the identity's own; nothing when there is none.
const SecretString* passphrase_wrapped_identity(const api::Identity& identity);

}  // namespace qvl::auth
