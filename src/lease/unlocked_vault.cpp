/*
 * Opens the leases behind one reveal, decrypts with the identities they yield and later checks
 * that those leases still hold. open_vault_for_reveal takes the gate, loads the unlock lease and
 * the team's keyring leases, and moves them with the gate into an UnlockedVault. decrypt records
 * which key worked, and that record narrows what ensure_unchanged and lease_watch look at, so both
 * belong after decrypt. Identities lie in one flat vector; keys_ and leases_ run parallel by
 * index.
 */
#include "lease/unlocked_vault.hpp"

#include "config/session.hpp"
#include "exports/wipe.hpp"
#include "fsx/entries.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_files/timestamp.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {

// Flattens the leases while keeping, per key, the half-open range of its identities: a personal
// lease with 1 identity and a keyring lease with 3 give [0, 1) and [1, 4). expiresAt_ ends as the
// earliest expiry and stays empty without leases.
UnlockedVault::UnlockedVault(std::optional<OpenedLease> personal, std::vector<OpenedLease> keyrings, LeaseGate gate)
    : gate_(std::move(gate)) {
    std::vector<OpenedLease> all;
    if (personal) all.push_back(std::move(*personal));
    for (auto& k : keyrings) all.push_back(std::move(k));
    const WallTicks now = wall_now();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The lease that ends first; among equal whole seconds the earlier one.
        if (i == 0 || seconds_until(all[i].expiresAt, now) < seconds_until(expiresAt_, now)) {
            expiresAt_ = all[i].expiresAt;
        }
        Key key{all[i].lease.leaseId, all[i].expiresAt, identities_.size(), 0};
        for (auto& id : all[i].identities) identities_.push_back(std::move(id));
        key.end = identities_.size();
        keys_.push_back(std::move(key));
        leases_.push_back(std::move(all[i].lease));
    }
}

vault::Result<UnlockedVault::Decrypted, vault::ContentError> UnlockedVault::decrypt(
    const vault::SealedPayload& payload) {
    // One vault can decrypt several payloads; a key left from an earlier one would make the later
    // checks look at the wrong lease.
    usedKey_.reset();
    std::span<const vault::UnlockedIdentity> all(identities_);
    if (keys_.size() == 1) {
        auto opened = vault::open_asset_content(payload, all);
        if (!opened) return vault::fail(std::move(opened).error());
        usedKey_ = 0;
        return Decrypted{std::move(opened).value(), keys_[0].leaseId};
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        auto opened = vault::open_asset_content(payload, all.subspan(keys_[i].start, keys_[i].end - keys_[i].start));
        if (opened) {
            usedKey_ = i;
            return Decrypted{std::move(opened).value(), keys_[i].leaseId};
        }
    }
    // No single key opened the payload, so identities of several leases may have to work together.
    // usedKey_ stays empty, and the later checks then cover each lease.
    auto opened = vault::open_asset_content(payload, all);
    if (!opened) return vault::fail(std::move(opened).error());
    return Decrypted{std::move(opened).value(), std::nullopt};
}

void UnlockedVault::ensure_unchanged() const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        // With a recorded key, an unrelated lease may end without failing the operation.
        if (usedKey_ && *usedKey_ != i) continue;
        if (timestamp_expired(keys_[i].expiresAt)) throw locked_error("Your unlock lease expired during the operation.");
        if (!leases_[i].still_current()) {
            throw locked_error(
                "The vault was locked (or unlocked again) while this operation ran; nothing was revealed.");
        }
    }
}

LeaseWatch UnlockedVault::lease_watch() const {
    LeaseWatch w;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (usedKey_ && *usedKey_ != i) continue;
        w.leases.push_back(leases_[i]);
        w.expiries.push_back(keys_[i].expiresAt);
    }
    return w;
}

UnlockedVault open_vault_for_reveal(const SessionContext& session, const api::ApiClient& client,
                                    const std::string& teamId, const CancelToken& cancel) {
    const Profile& profile = session.require_profile();
    const bool lease_file_exists = fsx::entry_kind(lease_file_path(session)) != fsx::EntryKind::Missing;
    if (!lease_file_exists && list_ring_lease_files(session.configDir, session.profileName).empty()) {
        throw locked_error("The vault is locked.");
    }
    LeaseGate gate = acquire_reveal_gate(session.configDir, session.profileName, kRevealGateDeadline, cancel);

    std::optional<LeaseLoadResult> personal;
    if (lease_file_exists) personal = load_personal_lease(session, client, profile, cancel);
    std::vector<OpenedLease> keyrings;
    std::vector<std::string> ended;
    std::optional<CliError> ring_error;
    // Listed again under the gate, since the first listing was made before it was held and may be
    // out of date.
    for (const auto& path : list_ring_lease_files(session.configDir, session.profileName)) {
        try {
            if (auto opened = load_ring_lease(client, profile, path, teamId, ended, cancel)) {
                keyrings.push_back(std::move(*opened));
            }
        } catch (const CliError& e) {
            if (e.for_lack_of_resources()) throw;  // its identities would be missing for no reason told
            // The first failure is kept, and it is reported only if nothing opens and there was no
            // unlock lease to load.
            if (!ring_error) ring_error = e;
        }
    }

    auto retire_if_ended = [&](const LeaseUnusable& u) {
        if (!u.retire) return;
        try {
            retire_lease_file(lease_file_path(session), u.leaseId);
        } catch (const CliError&) {
        }
    };
    OpenedLease* opened_personal = personal ? std::get_if<OpenedLease>(&*personal) : nullptr;
    // One opened lease is enough: errors of the others are then dropped, though an unlock lease
    // that has to be retired still is.
    if (opened_personal != nullptr || !keyrings.empty()) {
        std::optional<OpenedLease> mine;
        if (opened_personal != nullptr) mine = std::move(*opened_personal);
        else if (personal) {
            if (auto* u = std::get_if<LeaseUnusable>(&*personal)) retire_if_ended(*u);
        }
        return UnlockedVault(std::move(mine), std::move(keyrings), std::move(gate));
    }
    CliError error = locked_error("The vault is locked.");
    if (personal) {
        if (auto* u = std::get_if<LeaseUnusable>(&*personal)) {
            retire_if_ended(*u);
            ended.push_back(u->leaseId);
            error = u->error;
        } else {
            error = std::get<LeaseFatal>(*personal).error;
        }
    } else if (ring_error) {
        error = *ring_error;
    }
    throw exports::wipe_old_lease_exports(session, gate, ended, std::move(error));
}

}  // namespace qvl
