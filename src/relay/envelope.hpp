#pragma once
// The envelope that the web app encrypts to the terminal's one-time key:
// decrypted with that key only, read strictly, and checked against the
// request, the signed-in user and what the service approved.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.hpp"
#include "error/error.hpp"
#include "platform/secure.hpp"
#include "relay/poll_records.hpp"

namespace qvl::relay {

inline constexpr std::size_t kEnvelopeArmorLimit = 65536;
inline constexpr std::size_t kEnvelopePlaintextLimit = 49152;

// One delivered key; rawIdentity is the age secret-key text.
struct EnvelopeKey {
    std::string id;
    std::string publicKey;
    SecretString rawIdentity;
};

struct PersonalDelivery {
    EnvelopeKey identity;
};

struct KeyringDelivery {
    std::string teamId;
    std::string keyringId;
    std::string currentGenerationId;
    std::string personalIdentityId;
    std::vector<EnvelopeKey> generations;  // in envelope order
};

using UnlockDelivery = std::variant<PersonalDelivery, KeyringDelivery>;

enum class EnvelopeFailure { Undecryptable, Invalid, Mismatch, KeyMismatch };

struct EnvelopeResult {
    std::optional<UnlockDelivery> delivery;
    EnvelopeFailure failure = EnvelopeFailure::Invalid;  // when no delivery
};

EnvelopeResult decrypt_unlock_envelope(std::string_view ciphertext, const std::uint8_t one_time_secret[32],
                                       std::string_view userId, std::string_view recipient,
                                       const api::UnlockRequestCreated& request, const UnlockApproved& approved);

// Nothing when the key's secret derives to its publicKey and that equals
// `expected`; else Invalid (not an age identity) or KeyMismatch.
std::optional<EnvelopeFailure> check_envelope_key(const EnvelopeKey& key, std::string_view expected);

CliError relay_error(EnvelopeFailure failure, std::string_view purpose);

// "The browser sent data qvl couldn't verify. Nothing was saved. ..."
CliError browser_data_invalid_error();

}  // namespace qvl::relay
