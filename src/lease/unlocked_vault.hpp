#pragma once
// The identities of one reveal, with the leases they came from, holding the
// shared lease gate until it is dropped; and the guard that proves, after a
// decryption, that those leases are still the same.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/gate.hpp"
#include "lease/liveness.hpp"
#include "lease/open.hpp"
#include "vault/integrity.hpp"

namespace qvl {

struct SessionContext;

class UnlockedVault {
public:
    struct Key {
        std::string leaseId;
        std::string expiresAt;
        std::size_t start = 0;
        std::size_t end = 0;  // identities [start, end)
    };
    struct Decrypted {
        vault::OpenedContent content;
        std::optional<std::string> coveringLeaseId;  // the one key that opened everything
    };

    // The personal lease first, then the keyring leases in their order.
    UnlockedVault(std::optional<OpenedLease> personal, std::vector<OpenedLease> keyrings, LeaseGate gate);
    UnlockedVault(UnlockedVault&&) noexcept = default;
    UnlockedVault& operator=(UnlockedVault&&) noexcept = default;

    // Tries one key alone when there is exactly one; otherwise each key alone
    // in order, then all identities together. Records the key that opened it.
    vault::Result<Decrypted, vault::ContentError> decrypt(const vault::SealedPayload& payload);
    // Throws the locked error when the used key (or any, when none was
    // recorded) has expired or its lease file no longer holds its lease.
    void ensure_unchanged() const;
    LeaseWatch lease_watch() const;

    const std::string& expiresAt() const { return expiresAt_; }
    const std::vector<Key>& keys() const { return keys_; }
    const std::vector<LeaseRef>& leases() const { return leases_; }
    std::optional<std::size_t> usedKey() const { return usedKey_; }

private:
    std::vector<vault::UnlockedIdentity> identities_;
    std::string expiresAt_;
    std::vector<Key> keys_;
    std::vector<LeaseRef> leases_;
    LeaseGate gate_;
    std::optional<std::size_t> usedKey_;
};

inline constexpr std::chrono::milliseconds kRevealGateDeadline{30000};

// Takes the lease gate shared and opens the unlock lease and the team's
// keyring leases. "The vault is locked." when nothing can be opened, without
// touching a lock file when no lease file exists at all.
UnlockedVault open_vault_for_reveal(const SessionContext& session, const api::ApiClient& client,
                                    const std::string& teamId, const CancelToken& cancel = CancelToken::none());

}  // namespace qvl
