/*
 * Maps each kind of content failure to an error kind and code while passing its message through
 * unchanged.
 */
#include "assets/content_errors.hpp"

namespace qvl::assets {

CliError from_content_error(vault::ContentError error) {
    using Kind = vault::ContentError::Kind;
    switch (error.kind()) {
        case Kind::Vault: return CliError(ErrorKind::General, "decrypt_failed", error.message());
        case Kind::Legacy: return CliError(ErrorKind::General, "legacy_payload", error.message());
        case Kind::Tampered: return CliError(ErrorKind::General, "tampered", error.message());
        case Kind::Invalid: return CliError(ErrorKind::Usage, "usage", error.message());
    }
    // Reached only if kind() holds a value that none of the cases name; the message still
    // survives.
    return CliError::general(error.message());
}

}  // namespace qvl::assets
