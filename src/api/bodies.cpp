/*
 * Turns the asset bodies into compact JSON held in SecretBytes. Each serialize fills an ordered
 * object, so keys are written in the order they are assigned here. The shared last step,
 * to_compact_json, throws a CliError when a string is not valid UTF-8.
 */
#include "api/client.hpp"
#include "api/records.hpp"

namespace qvl::api {

namespace {

using ojson = nlohmann::ordered_json;

ojson opt_or_null(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

// Keeps three cases apart: unset leaves the key out, Clear writes null, and a string writes
// itself, even when empty.
void put_edit_value(ojson& o, const char* key, const EditValue& v) {
    if (!v) return;
    if (std::holds_alternative<Clear>(*v))
        o[key] = nullptr;
    else
        o[key] = std::get<std::string>(*v);
}

}  // namespace

SecretBytes CreateAssetBody::serialize() const {
    ojson o = ojson::object();
    o["name"] = name;
    if (website) o["website"] = *website;
    if (instructions) o["instructions"] = *instructions;
    // Without a secret the key is still written, as null, unlike the two optional texts above.
    o["secret"] = opt_or_null(secret);
    o["attachments"] = serialize_stored_attachments(attachments);
    o["recipientFingerprint"] = recipientFingerprint;
    o["integrity"] = integrity.serialize();
    return to_compact_json(o);
}

// Only fields that are set appear: a name of "A" alone gives {"name":"A"}, and nothing set gives
// {}.
SecretBytes EditAssetBody::serialize() const {
    ojson o = ojson::object();
    if (name) o["name"] = *name;
    put_edit_value(o, "website", website);
    put_edit_value(o, "instructions", instructions);
    put_edit_value(o, "secret", secret);
    if (attachments) o["attachments"] = serialize_stored_attachments(*attachments);
    if (recipientFingerprint) o["recipientFingerprint"] = *recipientFingerprint;
    if (integrity) o["integrity"] = integrity->serialize();
    if (expectedVersion) o["expectedVersion"] = *expectedVersion;
    if (expectedUpdatedAt) o["expectedUpdatedAt"] = *expectedUpdatedAt;
    return to_compact_json(o);
}

SecretBytes SealedContent::serialize() const {
    ojson o = ojson::object();
    o["secret"] = opt_or_null(secret);
    o["attachments"] = serialize_stored_attachments(attachments);
    o["recipientFingerprint"] = recipientFingerprint;
    o["integrity"] = integrity.serialize();
    return to_compact_json(o);
}

}  // namespace qvl::api
