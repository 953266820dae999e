/*
 * Checks a recipient list before an asset is sealed to it, and turns that list into the public
 * keys for sealing. A listed writer passes without a request; an unlisted one costs an identity
 * lookup, whose answer picks the error. Keyring recipients are compared with the leases stored on
 * this machine, and a mismatch stops the write. Nothing is kept between calls, and warnings go
 * into the caller's vector. The size checks measure the serialized body, so they come after
 * sealing.
 */
#include "write/recipients.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "error/api_error.hpp"
#include "lease_files/ring_lease_file.hpp"
#include "vault/integrity.hpp"

namespace qvl::write {

namespace {

// Accepts 1 to 64 ASCII letters, digits, hyphens and underscores, which a shell reads as one plain
// word. The explicit ranges keep the result independent of the locale.
bool is_team_id_text(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

CliError keyring_reunlock_error(const RingLeaseFile& lease, const api::KeyringRecipient& listed) {
    // An ID that fails the check is not printed in the command; TEAM_ID stands in its place and a
    // last sentence explains it. The details still carry the stored ID.
    const bool shown = is_team_id_text(lease.teamId);
    CliError e(ErrorKind::General, "keyring_reunlock_required",
               "A team vault key on this asset changed since qvl unlocked it, so qvl won't encrypt to it. Run `qvl "
               "unlock --keyring=" +
                   lease.keyringId + " --team=" + (shown ? lease.teamId : std::string("TEAM_ID")) +
                   "` again, then retry." + (shown ? "" : " Replace TEAM_ID with your team's ID."));
    nlohmann::json details = {{"keyringId", lease.keyringId},
                              {"team", lease.teamId},
                              {"heldGenerationId", lease.currentGenerationId},
                              {"serverGenerationId", listed.keyringIdentityId}};
    e.with_details(std::move(details));
    return e;
}

bool lease_matches(const RingLeaseFile& lease, const api::KeyringRecipient& listed) {
    if (lease.retired || lease.currentGenerationId != listed.keyringIdentityId) return false;
    auto gen = std::find_if(lease.generations.begin(), lease.generations.end(),
                            [&](const RingLeaseGeneration& g) { return g.id == listed.keyringIdentityId; });
    // A matching generation ID is not enough: the listed key must equal the one stored for that
    // generation. A lease with no entry for its own current generation counts as a mismatch.
    return gen != lease.generations.end() && gen->publicKey == listed.publicKey;
}

void check_body_size(const SecretBytes& serialized) {
    // A body of exactly the limit passes.
    if (serialized.size() > vault::kMaxSealedBytes)
        throw CliError::usage(
            "Encrypted asset exceeds the 64 MiB request limit. Remove attachments or reduce their size.");
}

}  // namespace

void require_listed_writer(const api::ApiClient& client, const api::Recipients& recipients,
                           std::string_view acting_user_id, const CancelToken& cancel) {
    for (const auto& r : recipients.recipients) {
        const auto* user = std::get_if<api::UserRecipient>(&r.value);
        if (user && user->userId == acting_user_id) return;
    }
    require_identity(client, cancel);
}

void require_identity(const api::ApiClient& client, const CancelToken& cancel) {
    const api::IdentityResponse answer = api::get_identity(client, cancel);
    if (!answer.identity)
        throw CliError(ErrorKind::General, "identity_required",
                       "You have no active vault identity. Set one up in the Quorvel web app (Account Security) "
                       "first.");
    throw identity_reset_hold_error();
}

void check_keyring_generations(const SessionContext& session, const api::Recipients& recipients) {
    // Without a profile there is no user or token to look up a lease with, so nothing is compared.
    if (!session.profile) return;
    const Profile& p = *session.profile;
    for (const auto& r : recipients.recipients) {
        const auto* listed = std::get_if<api::KeyringRecipient>(&r.value);
        if (!listed) continue;
        std::optional<RingLeaseFile> lease = find_usable_ring_lease(session.configDir, session.profileName, p.server,
                                                                    p.userId, p.token.view(), listed->keyringId);
        // Having no usable lease is no error; only a lease that is held and disagrees with the
        // list stops the write.
        if (lease && !lease_matches(*lease, *listed)) throw keyring_reunlock_error(*lease, *listed);
    }
}

std::vector<std::string> missing_recipients_warning(const api::Recipients& recipients,
                                                    std::vector<std::string>& warnings) {
    // Missing members do not stop the write: the content is sealed to those who are listed.
    if (!recipients.missingUserIds.empty())
        warnings.push_back(std::to_string(recipients.missingUserIds.size()) +
                           " recipient(s) are missing an eligible identity (not enrolled, or awaiting team-owner "
                           "confirmation after a reset). Re-encrypt this asset in the web app after they become "
                           "eligible.");
    std::vector<std::string> keys;
    for (const auto& r : recipients.recipients) keys.push_back(r.publicKey());
    return keys;
}

// Serializes the body only to measure it; the caller serializes it again to send it.
void check_create_body_size(const api::CreateAssetBody& body) { check_body_size(body.serialize()); }

void check_edit_body_size(const api::EditAssetBody& body) { check_body_size(body.serialize()); }

}  // namespace qvl::write
