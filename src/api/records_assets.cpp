/*
 * Reads assets, their viewer access and their stored secrets from JSON, and writes them back out.
 * Reading goes through throwing functions in the unnamed namespace, which call each other for
 * nested records, and the public deserialize functions wrap the outermost one in read_wire to give
 * a Parsed. Writing comes in two styles: the to_json functions build plain json with a null for
 * each absent value, and the serialize functions build ordered_json, where the order of assignment
 * is the order of output. Absent and null members mostly end up as the same unset optional, so
 * that difference is lost after a read.
 */
#include "api/records.hpp"

namespace qvl::api {

namespace {

// The explicit json(nullptr) keeps both branches of the conditional the same type and makes an
// absent string print as null, so its key stays in the object.
json opt_to_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

Creator read_creator(const json& v) {
    return read_record<Creator>(v, {"Creator"},
                                {{"id", true, [](Creator& c, const json& x) { c.id = wire_string(x); }},
                                 {"name", false, [](Creator& c, const json& x) { c.name = wire_opt_string(x); }},
                                 {"email", false, [](Creator& c, const json& x) { c.email = wire_opt_string(x); }}});
}

// Tells the two forms apart by type: a JSON string is the bare id, and anything else has to read
// as a Creator.
CreatorRef read_creator_ref(const json& v) {
    if (v.is_string()) return CreatorRef{v.get<std::string>()};
    try {
        return CreatorRef{read_creator(v)};
    } catch (const WireError&) {
        // The text of the inner failure is replaced, so a Creator with a missing id and a plain
        // number give the same message. fail_message doesn't return, which is why no value follows
        // it.
        fail_message("data did not match any variant of untagged enum CreatorRef");
    }
}

// An absent type leaves an empty string, while name and size are required.
AttachmentMeta read_attachment_meta(const json& v) {
    using A = AttachmentMeta;
    return read_record<A>(v, {"AttachmentMeta"},
                          {{"name", true, [](A& a, const json& x) { a.name = wire_string(x); }},
                           {"type", false, [](A& a, const json& x) { a.type = wire_string(x); }},
                           {"size", true, [](A& a, const json& x) { a.size = wire_u64(x); }}});
}

// The null test comes first because read_record would demand id and requestType. With it, a null
// means that no request is pending, but an object without an id is still a failure.
std::optional<PendingRequest> read_pending(const json& v) {
    if (v.is_null()) return std::nullopt;
    using P = PendingRequest;
    return read_record<P>(v, {"PendingRequest"},
                          {{"id", true, [](P& p, const json& x) { p.id = wire_string(x); }},
                           {"requestType", true, [](P& p, const json& x) { p.requestType = wire_string(x); }},
                           {"status", false, [](P& p, const json& x) { p.status = wire_opt_string(x); }},
                           {"delayExpiresAt", false, [](P& p, const json& x) { p.delayExpiresAt = wire_opt_string(x); }},
                           {"dnsRecord", false, [](P& p, const json& x) { p.dnsRecord = wire_opt_string(x); }},
                           {"dnsDomain", false, [](P& p, const json& x) { p.dnsDomain = wire_opt_string(x); }}});
}

// Null gives no decision; any other value must have id and status.
std::optional<LatestDecision> read_decision(const json& v) {
    if (v.is_null()) return std::nullopt;
    using D = LatestDecision;
    return read_record<D>(v, {"LatestDecision"},
                          {{"id", true, [](D& d, const json& x) { d.id = wire_string(x); }},
                           {"status", true, [](D& d, const json& x) { d.status = wire_string(x); }},
                           {"resolvedAt", false, [](D& d, const json& x) { d.resolvedAt = wire_opt_string(x); }}});
}

// The flags default to false, so an answer that leaves out canView or isRecipient grants neither.
// An absent pendingRequest or latestDecision gives the same unset value as a null one.
std::optional<ViewerAccess> read_viewer_access(const json& v) {
    if (v.is_null()) return std::nullopt;
    using V = ViewerAccess;
    return read_record<V>(v, {"ViewerAccess"},
                          {{"role", false, [](V& a, const json& x) { a.role = wire_opt_string(x); }},
                           {"canView", false, [](V& a, const json& x) { a.canView = wire_bool(x); }},
                           {"reason", false, [](V& a, const json& x) { a.reason = wire_opt_string(x); }},
                           {"isRecipient", false, [](V& a, const json& x) { a.isRecipient = wire_bool(x); }},
                           {"pendingRequest", false, [](V& a, const json& x) { a.pendingRequest = read_pending(x); }},
                           {"latestDecision", false, [](V& a, const json& x) { a.latestDecision = read_decision(x); }}});
}

// Only id, teamId and name are required. Without userId the asset keeps the default CreatorRef, a
// bare id that is empty, so id() still has a string to return and creator() gives null.
Asset read_asset(const json& v) {
    return read_record<Asset>(
        v, {"Asset"},
        {{"id", true, [](Asset& a, const json& x) { a.id = wire_string(x); }},
         {"teamId", true, [](Asset& a, const json& x) { a.teamId = wire_string(x); }},
         {"userId", false, [](Asset& a, const json& x) { a.userId = read_creator_ref(x); }},
         {"user", false,
          [](Asset& a, const json& x) {
              // read_creator requires an id and would fail on null, so null is filtered out here
              // and leaves user unset.
              if (!x.is_null()) a.user = read_creator(x);
          }},
         {"name", true, [](Asset& a, const json& x) { a.name = wire_string(x); }},
         {"website", false, [](Asset& a, const json& x) { a.website = wire_opt_string(x); }},
         {"instructions", false, [](Asset& a, const json& x) { a.instructions = wire_opt_string(x); }},
         {"hasSecret", false, [](Asset& a, const json& x) { a.hasSecret = wire_bool(x); }},
         {"attachments", false,
          [](Asset& a, const json& x) { a.attachments = wire_list<AttachmentMeta>(x, read_attachment_meta); }},
         {"payloadVersion", false, [](Asset& a, const json& x) { a.payloadVersion = wire_i64(x); }},
         {"needsMigration", false, [](Asset& a, const json& x) { a.needsMigration = wire_bool(x); }},
         {"needsReencryption", false, [](Asset& a, const json& x) { a.needsReencryption = wire_bool(x); }},
         {"createdAt", false, [](Asset& a, const json& x) { a.createdAt = wire_opt_string(x); }},
         {"updatedAt", false, [](Asset& a, const json& x) { a.updatedAt = wire_opt_string(x); }},
         {"viewerAccess", false, [](Asset& a, const json& x) { a.viewerAccess = read_viewer_access(x); }}});
}

// Both members are required: a salt without its commitment, or the reverse, fails the read.
VaultIntegrity read_integrity(const json& v) {
    using I = VaultIntegrity;
    return read_record<I>(v, {"VaultIntegrity"},
                          {{"salt", true, [](I& i, const json& x) { i.salt = wire_string(x); }},
                           {"commitment", true, [](I& i, const json& x) { i.commitment = wire_string(x); }}});
}

// The ciphertext may be absent or null when read and is then left unset, so code that uses it has
// to test it first.
StoredAttachment read_stored_attachment(const json& v) {
    using A = StoredAttachment;
    return read_record<A>(v, {"StoredAttachment", true, true},
                          {{"name", true, [](A& a, const json& x) { a.name = wire_string(x); }},
                           {"type", false, [](A& a, const json& x) { a.type = wire_string(x); }},
                           {"size", true, [](A& a, const json& x) { a.size = wire_u64(x); }},
                           {"ciphertext", false, [](A& a, const json& x) { a.ciphertext = wire_opt_string(x); }}});
}

}  // namespace

// Returns a reference into this object, so the result must not outlive the CreatorRef or be kept
// across a change of value.
const std::string& CreatorRef::id() const {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::get<Creator>(value).id;
}

json creator_to_json(const Creator& c) {
    return json{{"id", c.id}, {"name", opt_to_json(c.name)}, {"email", opt_to_json(c.email)}};
}

Parsed<std::optional<ViewerAccess>> ViewerAccess::deserialize(const json& v) {
    return read_wire([&] { return read_viewer_access(v); });
}

// Builds the nested objects first and then the outer one. Both start as null, so pendingRequest
// and latestDecision are printed even when there is nothing in them.
json ViewerAccess::to_json(const std::optional<ViewerAccess>& va) {
    if (!va) return nullptr;
    json pending = nullptr;
    // This tests whether the optional holds a value, not any field of it.
    if (const auto& p = va->pendingRequest) {
        pending = json{{"id", p->id},
                       {"requestType", p->requestType},
                       {"status", opt_to_json(p->status)},
                       {"delayExpiresAt", opt_to_json(p->delayExpiresAt)},
                       {"dnsRecord", opt_to_json(p->dnsRecord)},
                       {"dnsDomain", opt_to_json(p->dnsDomain)}};
    }
    json decision = nullptr;
    if (const auto& d = va->latestDecision)
        decision = json{{"id", d->id}, {"status", d->status}, {"resolvedAt", opt_to_json(d->resolvedAt)}};
    return json{{"role", opt_to_json(va->role)},
                {"canView", va->canView},
                {"reason", opt_to_json(va->reason)},
                {"isRecipient", va->isRecipient},
                {"pendingRequest", std::move(pending)},
                {"latestDecision", std::move(decision)}};
}

Parsed<Asset> Asset::deserialize(const json& v) {
    return read_wire([&] { return read_asset(v); });
}

Parsed<std::vector<Asset>> read_asset_list(const json& v) {
    return read_wire([&] { return wire_list<Asset>(v, read_asset); });
}

json Asset::to_json() const {
    // Starting from json::array() makes an asset without attachments print []; a default json
    // value would print null.
    json atts = json::array();
    for (const auto& a : attachments) atts.push_back(json{{"name", a.name}, {"type", a.type}, {"size", a.size}});
    // Writes the creator in the form it was read in. A bare "u1" prints as the string "u1", and a
    // Creator prints as an object with id, name and email, so a consumer has to accept both forms.
    json creator = userId.creator() ? creator_to_json(*userId.creator()) : json(userId.id());
    return json{{"id", id},
                {"teamId", teamId},
                {"userId", std::move(creator)},
                {"user", user ? creator_to_json(*user) : json(nullptr)},
                {"name", name},
                {"website", opt_to_json(website)},
                {"instructions", opt_to_json(instructions)},
                {"hasSecret", hasSecret},
                {"attachments", std::move(atts)},
                {"payloadVersion", payloadVersion},
                {"needsMigration", needsMigration},
                {"needsReencryption", needsReencryption},
                {"createdAt", opt_to_json(createdAt)},
                {"updatedAt", opt_to_json(updatedAt)},
                {"viewerAccess", ViewerAccess::to_json(viewerAccess)}};
}

std::optional<std::string> Asset::creator_label() const {
    // The choice between the two sources is made once, on whether user is set and not on whether
    // it has a usable label. A user with neither name nor e-mail gives no label even if userId
    // holds a Creator with a name.
    const Creator* c = user ? &*user : userId.creator();
    if (c == nullptr) return std::nullopt;
    // An empty name counts as none: with name "" the e-mail is returned, and if that is unset too
    // the result is empty.
    if (c->name && !c->name->empty()) return c->name;
    return c->email;
}

Parsed<VaultIntegrity> VaultIntegrity::deserialize(const json& v) {
    return read_wire([&] { return read_integrity(v); });
}

nlohmann::ordered_json VaultIntegrity::serialize() const {
    // Plain json would sort the keys and put commitment ahead of salt, so the ordered type is what
    // keeps this order.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["salt"] = salt;
    o["commitment"] = commitment;
    return o;
}

Parsed<StoredAttachment> StoredAttachment::deserialize(const json& v) {
    return read_wire([&] { return read_stored_attachment(v); });
}

nlohmann::ordered_json serialize_stored_attachments(const std::vector<StoredAttachment>& list) {
    // An empty list has to come out as [], so the value starts as an array and not as the default
    // null.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& a : list) {
        // Each object gets its keys in the same order, name, type, size and ciphertext, because
        // ordered_json keeps the order of assignment.
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["name"] = a.name;
        o["type"] = a.type;
        o["size"] = a.size;
        // Written only for content sealed by this program, which always has it.
        o["ciphertext"] = a.ciphertext.value_or(std::string());
        arr.push_back(std::move(o));
    }
    return arr;
}

// No member is required. An absent secret stays unset, the version stays 0 and isOwner and
// notificationSent stay false, so a caller must test secret before use. One bad attachment fails
// the whole answer, so a partial list is not returned.
Parsed<SecretResponse> SecretResponse::deserialize(const json& v) {
    using S = SecretResponse;
    return read_wire([&] {
        return read_record<S>(
            v, {"SecretResponse", false, true},
            {{"secret", false, [](S& r, const json& x) { r.secret = wire_opt_string(x); }},
             {"attachments", false,
              [](S& r, const json& x) { r.attachments = wire_list<StoredAttachment>(x, read_stored_attachment); }},
             {"payloadVersion", false, [](S& r, const json& x) { r.payloadVersion = wire_i64(x); }},
             {"recipientFingerprint", false, [](S& r, const json& x) { r.recipientFingerprint = wire_opt_string(x); }},
             {"integrity", false,
              [](S& r, const json& x) {
                  // Null means that the answer has no integrity record, the same as leaving the
                  // member out. Anything else must be complete, so a half-filled record is a
                  // failure and doesn't pass as absent.
                  if (!x.is_null()) r.integrity = read_integrity(x);
              }},
             {"notificationSent", false, [](S& r, const json& x) { r.notificationSent = wire_bool(x); }},
             {"guardianRole", false, [](S& r, const json& x) { r.guardianRole = wire_opt_string(x); }},
             {"isOwner", false, [](S& r, const json& x) { r.isOwner = wire_bool(x); }}});
    });
}

}  // namespace qvl::api
