#pragma once
// The service's answer to one poll of an unlock request: still pending, or
// approved with the browser's ciphertext and what the service approved.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/wire.hpp"

namespace qvl::relay {

struct UnlockPollIdentity {
    std::string id;
    std::string publicKey;
};

struct UnlockPollGeneration {
    std::string id;
    std::string publicKey;
    bool current = false;
};

struct UnlockPollKeyring {
    std::string teamId;
    std::string keyringId;
    std::vector<UnlockPollGeneration> generations;
};

struct UnlockApproved {
    std::string ciphertext;
    std::string approvedAt;
    UnlockPollIdentity identity;
    std::optional<UnlockPollKeyring> keyring;
};

struct UnlockPending {
    std::string expiresAt;
    std::optional<std::uint64_t> interval;
};

struct UnlockPoll {
    std::variant<UnlockPending, UnlockApproved> value;
    static api::Parsed<UnlockPoll> deserialize(const api::json& v);
};

}  // namespace qvl::relay
