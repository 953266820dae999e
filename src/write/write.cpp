/*
 * Creates or edits an asset by sealing its content on this machine and sending the result in one
 * request. Both entry points check the fields, fetch and check the recipients, seal, measure the
 * body and pass it to send_write. An edit of the secret or attachments first decrypts the current
 * content, applies the changes and seals the whole again; an edit of other fields skips those
 * steps. Warnings gather in the outcome and are lost when the call throws. send_write keeps a
 * refusal by the service apart from a write that may have been applied.
 */
#include "write/write.hpp"

#include <cerrno>

#include <algorithm>
#include <new>
#include <utility>

#include "api/endpoints.hpp"
#include "assets/content_errors.hpp"
#include "assets/reveal.hpp"
#include "error/api_error.hpp"
#include "text/release_tree.hpp"
#include "vault/integrity.hpp"
#include "write/recipients.hpp"
#include "write/validate.hpp"

namespace qvl::write {

namespace {

constexpr const char* kNoCommitmentWarning =
    "The stored content had no integrity commitment; the new version adds one.";
constexpr const char* kLegacyEditMessage =
    "This asset uses the legacy vault format. Open it in the Quorvel web app to migrate it, then retry.";
constexpr const char* kConflictHintTerminal =
    "The asset changed since it was read. Run `qvl show` to review the latest version and retry; nothing was "
    "overwritten.";
constexpr const char* kConflictHintAgent =
    "The asset changed since it was read. Call get_asset to review the latest version, then retry with its "
    "updatedAt as expectedUpdatedAt; nothing was overwritten.";

// The sealed content in the service's record shapes.
struct SealedFields {
    // Empty when the content has no secret; a create passes that on as it is, an edit turns it
    // into Clear.
    std::optional<std::string> secret;
    std::vector<api::StoredAttachment> attachments;
    std::string recipientFingerprint;
    api::VaultIntegrity integrity;
};

// Throws a content error as a CliError. The fingerprint and the integrity values come from the
// same sealing as the ciphertexts, so they must travel together in one body.
SealedFields seal(const vault::AssetContent& content, const std::vector<std::string>& recipients) {
    auto sealed = vault::seal_asset_content(content, recipients);
    if (!sealed) throw assets::from_content_error(std::move(sealed).error());
    vault::SealedContent s = std::move(sealed).value();
    SealedFields out;
    out.secret = std::move(s.secret);
    for (auto& a : s.attachments)
        out.attachments.push_back({std::move(a.name), std::move(a.type), a.size, std::move(a.ciphertext)});
    out.recipientFingerprint = std::move(s.recipient_fingerprint);
    out.integrity = {std::move(s.integrity.salt), std::move(s.integrity.commitment)};
    return out;
}

void check_limits(const vault::AssetContent& content) {
    auto ok = vault::validate_content_limits(content);
    if (!ok) throw assets::from_content_error(std::move(ok).error());
}

// The record of a 2xx answer to the create or edit request.
// A failure for want of memory: a refused allocation, or the client's error naming it.
bool for_want_of_memory(const CliError& e) { return e.for_lack_of_memory() && e.code != "outcome_unknown"; }

// The outcome-unknown error of a write that memory cut short, naming it.
CliError may_have_applied(const api::ApiClient& client, api::Method method, std::string_view cause) {
    return outcome_unknown_for_want_of_memory(api::method_name(method), client.origin(), cause);
}

// Says the cause anew; as it was when there is no memory for that.
void restate(CliError& e, const api::ApiClient& client, api::Method method, std::string_view cause) noexcept {
    // The new error is built in full before it is assigned, so a bad_alloc while building leaves e
    // with its earlier text. Since the function is noexcept, an exception of another type would
    // end the program.
    try {
        e = may_have_applied(client, method, cause);
    } catch (const std::bad_alloc&) {
    }
}

// The one request that writes, and the asset its answer holds. Once the
// request may have gone out, a shortage is told as every failure after the
// send is: an outcome the service may have applied (which the client cannot
// tell of a shortage before it: told so too), naming memory. Both texts are
// built before the request, so a shortage leaves them to be thrown as they are.
api::Asset send_write(const api::ApiClient& client, const api::ApiRequest& req, const SecretBytes& bytes,
                      const CancelToken& cancel) {
    CliError unsent_or_lost = may_have_applied(client, req.method, "out of memory");
    CliError unreadable =
        may_have_applied(client, req.method, "the server answered but its response could not be read: out of memory");
    std::variant<api::HttpResponse, api::ApiFailure> answer;
    try {
        answer = api::api_exchange(client, req, &bytes, cancel);
    } catch (const CliError& e) {
        // Errors with another cause go on unchanged, and so does outcome_unknown, which already
        // says that the write may have been applied.
        if (!for_want_of_memory(e)) throw;
        restate(unsent_or_lost, client, req.method, e.message);
        // Moved rather than copied, since copying the texts could ask for the memory that has just
        // run out.
        throw std::move(unsent_or_lost);
    } catch (const std::bad_alloc&) {
        throw std::move(unsent_or_lost);
    }
    // Here the service did answer, so the error comes from its status and body and not from the
    // outcome-unknown texts.
    if (auto* refused = std::get_if<api::ApiFailure>(&answer)) throw map_api_error(refused->status, refused->body);
    // Applied: what cannot be read of the answer now is for want of memory
    // alone (the reader takes anything else for null, which the record refuses).
    nlohmann::json value;
    // Must stay declared after value: locals are destroyed in reverse order, so this one acts
    // while value still exists, on a throw as well as on return.
    const TreeRelease release(value);  // freed without asking for memory
    try {
        value = api::parse_answer(std::get<api::HttpResponse>(answer).body, req.mark_duplicate_keys);
    } catch (const CliError&) {
        throw std::move(unreadable);
    } catch (const std::bad_alloc&) {
        throw std::move(unreadable);
    }
    try {
        return api::read_or_unexpected(api::Asset::deserialize(value));
    } catch (const CliError& e) {
        // An answer that does not fit the record keeps its own error; only a shortage becomes the
        // unreadable text.
        if (!for_want_of_memory(e)) throw;
        throw std::move(unreadable);
    } catch (const std::bad_alloc&) {
        throw std::move(unreadable);
    }
}

bool is_conflict(const CliError& e) {
    // An error that carries a signal is not taken for a conflict, whatever its kind. Otherwise a
    // conflict shows either as the Conflict tag or as an exit kind with payload 6.
    if (e.signal) return false;
    const ErrorKind k = e.kind;
    return k.tag() == ErrorKind::Conflict || (k.tag() == ErrorKind::Tag::Exit && k.exit_payload() == 6);
}

// The content an edit starts from and the version it is based on.
struct CurrentContent {
    vault::AssetContent content;
    // Sent back as expectedVersion, so it must be the version of the content above and not that of
    // a later read.
    std::int64_t version = 0;
};

// The vault (and its shared gate) is dropped before the caller seals.
CurrentContent open_current_content(const api::ApiClient& client, const SessionContext& session,
                                    const assets::ResolvedAsset& resolved, std::vector<std::string>& warnings,
                                    const CancelToken& cancel) {
    assets::FetchedSecret fetched = assets::fetch_secret(session, client, resolved.asset, cancel);
    assets::RevealedContent revealed = assets::decrypt_asset_content(resolved.asset, fetched.response, fetched.vault);
    // Unverified content is still used for the edit; the user gets only a warning.
    if (!revealed.content.verified) warnings.emplace_back(kNoCommitmentWarning);
    // The version is taken from the response that held the content, because resolved.asset was
    // read earlier and may be older.
    return CurrentContent{std::move(revealed.content.content), fetched.response.payloadVersion};
}

CurrentContent read_current_content(const api::ApiClient& client, const SessionContext& session,
                                    const assets::ResolvedAsset& resolved,
                                    std::vector<std::string>& warnings, const CancelToken& cancel) {
    const api::Asset& asset = resolved.asset;
    // With neither a secret nor attachments there is nothing to fetch or decrypt, so the edit
    // starts from empty content and the record's own version.
    if (!asset.hasSecret && asset.attachments.empty()) return CurrentContent{{}, asset.payloadVersion};
    return open_current_content(client, session, resolved, warnings, cancel);
}

// Takes out the first remaining attachment of each name, in order; the
// removed bytes are wiped as they are released.
void remove_attachments(std::vector<vault::AttachmentContent>& attachments, const std::vector<std::string>& names,
                        bool refuse_unmatched) {
    // Each name is searched for in what the earlier ones left. With one attachment "x", listing
    // "x" twice removes it and then finds nothing, which throws if refuse_unmatched is set.
    for (const auto& name : names) {
        auto it = std::find_if(attachments.begin(), attachments.end(),
                               [&](const vault::AttachmentContent& a) { return a.name == name; });
        if (it != attachments.end())
            attachments.erase(it);
        else if (refuse_unmatched)
            throw CliError::usage("No attachment named " + vault::quoted_text(name));
    }
}

bool payload_changes(const AssetEdit& input) {
    // A name to remove counts as a change even if no attachment has it, so such an edit still
    // decrypts and seals again when unmatched names are tolerated.
    return !std::holds_alternative<SecretKeep>(input.secretChange) || !input.addAttachments.empty() ||
           !input.removeAttachments.empty();
}

// A field counts as given even when its text is blank, because a blank website or blank
// instructions ask for the field to be cleared.
bool nothing_to_change(const AssetEdit& input) {
    return !payload_changes(input) && !input.name && !input.website && !input.instructionsMarkdown;
}

api::EditValue edit_value(std::optional<std::string> v) {
    // Clear differs from a body field that was not assigned. A website of only spaces validates to
    // none and becomes Clear; a website that was not given leaves body.website alone.
    if (!v) return api::Clear{};
    return std::move(*v);
}

}  // namespace

WriteOutcome write_new_asset(const api::ApiClient& client, const SessionContext& session,
                             const std::string& actingUserId, NewAsset input, const CancelToken& cancel) {
    WriteOutcome out;
    api::CreateAssetBody body;
    body.name = validate_asset_name(input.name);
    if (input.website) body.website = validate_website(*input.website);
    if (input.instructionsMarkdown) body.instructions = validate_instructions(*input.instructionsMarkdown, out.warnings);
    // There are no kept attachments yet, so this finds duplicates among the new ones.
    check_new_attachment_names({}, input.attachments);

    vault::AssetContent content{std::move(input.secret), std::move(input.attachments)};
    // The last check that needs no service; input refused up to here has cost no request.
    check_limits(content);

    const api::Recipients recipients = api::get_recipients(client, input.teamId, std::nullopt, cancel);
    require_listed_writer(client, recipients, actingUserId, cancel);
    check_keyring_generations(session, recipients);
    const std::vector<std::string> keys = missing_recipients_warning(recipients, out.warnings);

    SealedFields sealed = seal(content, keys);
    body.secret = std::move(sealed.secret);
    body.attachments = std::move(sealed.attachments);
    body.recipientFingerprint = std::move(sealed.recipientFingerprint);
    body.integrity = std::move(sealed.integrity);
    check_create_body_size(body);

    const SecretBytes bytes = body.serialize();
    out.asset = send_write(client, api::endpoint_request(api::Endpoint::CreateAsset, {input.teamId}), bytes, cancel);
    out.payloadChanged = true;
    return out;
}

WriteOutcome write_asset_edit(const api::ApiClient& client, const SessionContext& session,
                              const std::string& actingUserId, const assets::ResolvedAsset& resolved,
                              AssetEdit input, assets::MessageAudience audience, const CancelToken& cancel) {
    const api::Team& team = resolved.team;
    const api::Asset& asset = resolved.asset;
    if (nothing_to_change(input)) throw CliError::usage("Nothing to change");
    // Compared locally, so anyone but the creator is refused before a request is made.
    if (asset.userId.id() != actingUserId)
        throw CliError(ErrorKind::Access, "creator_only", "Only the asset's creator (its Custodian) can edit it.");
    const bool payload = payload_changes(input);
    // The old format blocks only edits that must seal content again; name, website and
    // instructions can still change.
    if (payload && asset.needsMigration) throw CliError::general(kLegacyEditMessage);

    WriteOutcome out;
    api::EditAssetBody body;
    // The caller's timestamp wins over the one just read. It stands for the version the caller
    // saw, so a change made between that and this read is not hidden.
    body.expectedUpdatedAt = input.expectedUpdatedAt ? input.expectedUpdatedAt : asset.updatedAt;
    if (input.name) body.name = validate_asset_name(*input.name);
    if (input.website) body.website = edit_value(validate_website(*input.website));
    if (input.instructionsMarkdown)
        body.instructions = edit_value(validate_instructions(*input.instructionsMarkdown, out.warnings));

    if (payload) {
        const api::Recipients recipients = api::get_recipients(client, team.id, asset.id, cancel);
        // Comes before the current content is fetched, so an unlisted writer fails without a
        // decryption.
        require_listed_writer(client, recipients, actingUserId, cancel);
        CurrentContent current = read_current_content(client, session, resolved, out.warnings, cancel);

        // Removal comes before the name check, which lets one edit replace a file: with "a.txt"
        // stored, removing "a.txt" and adding a new "a.txt" passes. In the other order the new
        // name would clash.
        remove_attachments(current.content.attachments, input.removeAttachments, input.refuseUnmatchedRemovals);
        check_new_attachment_names(current.content.attachments, input.addAttachments);
        vault::AssetContent next;
        next.attachments = std::move(current.content.attachments);
        for (auto& a : input.addAttachments) next.attachments.push_back(std::move(a));
        // SecretKeep carries the old secret over and SecretString replaces it. Any other change
        // leaves next.secret unset, which drops the secret.
        if (std::holds_alternative<SecretKeep>(input.secretChange))
            next.secret = std::move(current.content.secret);
        else if (auto* text = std::get_if<SecretString>(&input.secretChange))
            next.secret = std::move(*text);

        // Checked on the combined content, since kept and added attachments can each fit alone and
        // still be too much together.
        check_limits(next);
        check_keyring_generations(session, recipients);
        const std::vector<std::string> keys = missing_recipients_warning(recipients, out.warnings);
        SealedFields sealed = seal(next, keys);
        // An edit of the payload states the secret explicitly, as ciphertext or as Clear. Clear is
        // sent even with SecretKeep when the asset had no secret.
        body.secret = sealed.secret ? api::EditValue(std::move(*sealed.secret)) : api::EditValue(api::Clear{});
        body.attachments = std::move(sealed.attachments);
        body.recipientFingerprint = std::move(sealed.recipientFingerprint);
        body.integrity = std::move(sealed.integrity);
        // Set only when content was sealed again; other edits rely on expectedUpdatedAt alone.
        body.expectedVersion = current.version;
    }
    check_edit_body_size(body);

    const SecretBytes bytes = body.serialize();
    try {
        out.asset = send_write(client, api::endpoint_request(api::Endpoint::EditAsset, {team.id, asset.id}), bytes,
                               cancel);
    } catch (CliError& e) {
        // The error is caught by reference and rethrown with a bare throw, so the caller gets this
        // same object with the new hint. The audience decides whether the hint names a command or
        // a tool call.
        if (is_conflict(e)) e.hint = audience == assets::MessageAudience::Terminal ? kConflictHintTerminal : kConflictHintAgent;
        throw;
    }
    // Tells that content was sealed and sent, not that it differs: setting the secret to the text
    // it already had also gives true.
    out.payloadChanged = payload;
    return out;
}

}  // namespace qvl::write
