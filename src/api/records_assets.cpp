#include "api/records.hpp"

namespace qvl::api {

namespace {

json opt_to_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

Creator read_creator(const json& v) {
    Creator c;
    read_record(v, {"Creator"},
                {{"id", true, [&](const json& x) { c.id = wire_string(x); }},
                 {"name", false, [&](const json& x) { c.name = wire_opt_string(x); }},
                 {"email", false, [&](const json& x) { c.email = wire_opt_string(x); }}});
    return c;
}

CreatorRef read_creator_ref(const json& v) {
    if (v.is_string()) return CreatorRef{v.get<std::string>()};
    try {
        return CreatorRef{read_creator(v)};
    } catch (const WireError&) {
        fail_message("data did not match any variant of untagged enum CreatorRef");
    }
}

AttachmentMeta read_attachment_meta(const json& v) {
    AttachmentMeta a;
    read_record(v, {"AttachmentMeta"},
                {{"name", true, [&](const json& x) { a.name = wire_string(x); }},
                 {"type", false, [&](const json& x) { a.type = wire_string(x); }},
                 {"size", true, [&](const json& x) { a.size = wire_u64(x); }}});
    return a;
}

std::optional<PendingRequest> read_pending(const json& v) {
    if (v.is_null()) return std::nullopt;
    PendingRequest p;
    read_record(v, {"PendingRequest"},
                {{"id", true, [&](const json& x) { p.id = wire_string(x); }},
                 {"requestType", true, [&](const json& x) { p.requestType = wire_string(x); }},
                 {"status", false, [&](const json& x) { p.status = wire_opt_string(x); }},
                 {"delayExpiresAt", false, [&](const json& x) { p.delayExpiresAt = wire_opt_string(x); }},
                 {"dnsRecord", false, [&](const json& x) { p.dnsRecord = wire_opt_string(x); }},
                 {"dnsDomain", false, [&](const json& x) { p.dnsDomain = wire_opt_string(x); }}});
    return p;
}

std::optional<LatestDecision> read_decision(const json& v) {
    if (v.is_null()) return std::nullopt;
    LatestDecision d;
    read_record(v, {"LatestDecision"},
                {{"id", true, [&](const json& x) { d.id = wire_string(x); }},
                 {"status", true, [&](const json& x) { d.status = wire_string(x); }},
                 {"resolvedAt", false, [&](const json& x) { d.resolvedAt = wire_opt_string(x); }}});
    return d;
}

std::optional<ViewerAccess> read_viewer_access(const json& v) {
    if (v.is_null()) return std::nullopt;
    ViewerAccess va;
    read_record(v, {"ViewerAccess"},
                {{"role", false, [&](const json& x) { va.role = wire_opt_string(x); }},
                 {"canView", false, [&](const json& x) { va.canView = wire_bool(x); }},
                 {"reason", false, [&](const json& x) { va.reason = wire_opt_string(x); }},
                 {"isRecipient", false, [&](const json& x) { va.isRecipient = wire_bool(x); }},
                 {"pendingRequest", false, [&](const json& x) { va.pendingRequest = read_pending(x); }},
                 {"latestDecision", false, [&](const json& x) { va.latestDecision = read_decision(x); }}});
    return va;
}

Asset read_asset(const json& v) {
    Asset a;
    read_record(
        v, {"Asset"},
        {{"id", true, [&](const json& x) { a.id = wire_string(x); }},
         {"teamId", true, [&](const json& x) { a.teamId = wire_string(x); }},
         {"userId", false, [&](const json& x) { a.userId = read_creator_ref(x); }},
         {"user", false,
          [&](const json& x) {
              if (x.is_null()) return;
              a.user = read_creator(x);
          }},
         {"name", true, [&](const json& x) { a.name = wire_string(x); }},
         {"website", false, [&](const json& x) { a.website = wire_opt_string(x); }},
         {"instructions", false, [&](const json& x) { a.instructions = wire_opt_string(x); }},
         {"hasSecret", false, [&](const json& x) { a.hasSecret = wire_bool(x); }},
         {"attachments", false,
          [&](const json& x) { a.attachments = wire_list<AttachmentMeta>(x, read_attachment_meta); }},
         {"payloadVersion", false, [&](const json& x) { a.payloadVersion = wire_i64(x); }},
         {"needsMigration", false, [&](const json& x) { a.needsMigration = wire_bool(x); }},
         {"needsReencryption", false, [&](const json& x) { a.needsReencryption = wire_bool(x); }},
         {"createdAt", false, [&](const json& x) { a.createdAt = wire_opt_string(x); }},
         {"updatedAt", false, [&](const json& x) { a.updatedAt = wire_opt_string(x); }},
         {"viewerAccess", false, [&](const json& x) { a.viewerAccess = read_viewer_access(x); }}});
    return a;
}

VaultIntegrity read_integrity(const json& v) {
    VaultIntegrity i;
    read_record(v, {"VaultIntegrity"},
                {{"salt", true, [&](const json& x) { i.salt = wire_string(x); }},
                 {"commitment", true, [&](const json& x) { i.commitment = wire_string(x); }}});
    return i;
}

StoredAttachment read_stored_attachment(const json& v) {
    StoredAttachment a;
    read_record(v, {"StoredAttachment", true, true},
                {{"name", true, [&](const json& x) { a.name = wire_string(x); }},
                 {"type", false, [&](const json& x) { a.type = wire_string(x); }},
                 {"size", true, [&](const json& x) { a.size = wire_u64(x); }},
                 {"ciphertext", false, [&](const json& x) { a.ciphertext = wire_opt_string(x); }}});
    return a;
}

}  // namespace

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

json ViewerAccess::to_json(const std::optional<ViewerAccess>& va) {
    if (!va) return nullptr;
    json pending = nullptr;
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
    json atts = json::array();
    for (const auto& a : attachments) atts.push_back(json{{"name", a.name}, {"type", a.type}, {"size", a.size}});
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
    const Creator* c = user ? &*user : userId.creator();
    if (c == nullptr) return std::nullopt;
    if (c->name && !c->name->empty()) return c->name;
    return c->email;
}

Parsed<VaultIntegrity> VaultIntegrity::deserialize(const json& v) {
    return read_wire([&] { return read_integrity(v); });
}

nlohmann::ordered_json VaultIntegrity::serialize() const {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["salt"] = salt;
    o["commitment"] = commitment;
    return o;
}

Parsed<StoredAttachment> StoredAttachment::deserialize(const json& v) {
    return read_wire([&] { return read_stored_attachment(v); });
}

nlohmann::ordered_json serialize_stored_attachments(const std::vector<StoredAttachment>& list) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& a : list) {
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

Parsed<SecretResponse> SecretResponse::deserialize(const json& v) {
    return read_wire([&] {
        SecretResponse r;
        read_record(
            v, {"SecretResponse", false, true},
            {{"secret", false, [&](const json& x) { r.secret = wire_opt_string(x); }},
             {"attachments", false,
              [&](const json& x) { r.attachments = wire_list<StoredAttachment>(x, read_stored_attachment); }},
             {"payloadVersion", false, [&](const json& x) { r.payloadVersion = wire_i64(x); }},
             {"recipientFingerprint", false, [&](const json& x) { r.recipientFingerprint = wire_opt_string(x); }},
             {"integrity", false,
              [&](const json& x) {
                  if (!x.is_null()) r.integrity = read_integrity(x);
              }},
             {"notificationSent", false, [&](const json& x) { r.notificationSent = wire_bool(x); }},
             {"guardianRole", false, [&](const json& x) { r.guardianRole = wire_opt_string(x); }},
             {"isOwner", false, [&](const json& x) { r.isOwner = wire_bool(x); }}});
        return r;
    });
}

}  // namespace qvl::api
