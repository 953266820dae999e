#pragma once
// Fixed values that this program shares byte for byte with the Quorvel web
// app, the other client of the vault. Both sides must use these exact texts.
#include <string_view>

namespace qvl::vault {

// Domain tag of the salted content commitment.
inline constexpr std::string_view kContentCommitmentTag = "quorvelia.vault.content-commitment.v1";
// Domain tag of the key commitment of a browser unlock request.
inline constexpr std::string_view kKeyCommitmentTag = "quorvelia.unlock.key-commit";
// Domain tag of the eight-letter unlock confirmation code.
inline constexpr std::string_view kUnlockCodeTag = "quorvelia.unlock.confirmcode";
// Alphabet of the confirmation code; index 0 is "B".
inline constexpr std::string_view kUnlockCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
// Type tag of the envelope that the browser encrypts to the terminal's one-time key.
inline constexpr std::string_view kUnlockEnvelopeType = "quorvelia.unlock.env.v1";

static_assert(kContentCommitmentTag.size() == 37);
static_assert(kKeyCommitmentTag.size() == 27);
static_assert(kUnlockCodeTag.size() == 28);
static_assert(kUnlockCodeAlphabet.size() == 20);
static_assert(kUnlockEnvelopeType.size() == 23);

}  // namespace qvl::vault
