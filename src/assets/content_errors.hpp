#pragma once
// A failure to seal or open asset content, as the error people and agents see.
#include "error/error.hpp"
#include "vault/content.hpp"

namespace qvl::assets {

// "decrypt_failed", "legacy_payload" and "tampered" (exit 1); an invalid
// content's own message as "usage" (exit 2). No hint, details or status.
CliError from_content_error(vault::ContentError error);

}  // namespace qvl::assets
