#include "api/records.hpp"

#include "vault/content.hpp"

namespace qvl::api {

namespace {

Team read_team(const json& v) {
    Team t;
    read_record(v, {"Team", true, true},
                {{"id", true, [&](const json& x) { t.id = wire_string(x); }},
                 {"name", true, [&](const json& x) { t.name = wire_string(x); }},
                 {"slug", false, [&](const json& x) { t.slug = wire_opt_string(x); }},
                 {"role", false, [&](const json& x) { t.role = wire_opt_string(x); }}});
    return t;
}

RecipientWire read_recipient_wire(const json& v) {
    RecipientWire w;
    read_record(v, {"RecipientWire"},
                {{"kind", false, [&](const json& x) { w.kind = wire_string(x); }},
                 {"userId", false, [&](const json& x) { w.userId = wire_opt_string(x); }},
                 {"keyringId", false, [&](const json& x) { w.keyringId = wire_opt_string(x); }},
                 {"keyringIdentityId", false, [&](const json& x) { w.keyringIdentityId = wire_opt_string(x); }},
                 {"publicKey", false, [&](const json& x) { w.publicKey = wire_opt_string(x); }}});
    return w;
}

UserSummary read_user(const json& v) {
    UserSummary u;
    read_record(v, {"UserSummary"},
                {{"id", true, [&](const json& x) { u.id = wire_string(x); }},
                 {"email", true, [&](const json& x) { u.email = wire_string(x); }},
                 {"name", false, [&](const json& x) { u.name = wire_opt_string(x); }}});
    return u;
}

WhoamiToken read_token(const json& v) {
    WhoamiToken t;
    read_record(v, {"WhoamiToken"},
                {{"id", true, [&](const json& x) { t.id = wire_string(x); }},
                 {"name", true, [&](const json& x) { t.name = wire_string(x); }},
                 {"scope", true, [&](const json& x) { t.scope = wire_string(x); }},
                 {"teamIds", true, [&](const json& x) { t.teamIds = wire_string_list(x); }},
                 {"expiresAt", true, [&](const json& x) { t.expiresAt = wire_string(x); }}});
    return t;
}

AccessRequest read_access_request(const json& v) {
    AccessRequest r;
    read_record(v, {"AccessRequest"},
                {{"id", true, [&](const json& x) { r.id = wire_string(x); }},
                 {"assetId", true, [&](const json& x) { r.assetId = wire_string(x); }},
                 {"status", true, [&](const json& x) { r.status = wire_string(x); }},
                 {"requestType", true, [&](const json& x) { r.requestType = wire_string(x); }},
                 {"delayExpiresAt", false, [&](const json& x) { r.delayExpiresAt = wire_opt_string(x); }},
                 {"businessHoursOnly", false,
                  [&](const json& x) {
                      if (!x.is_null()) r.businessHoursOnly = wire_bool(x);
                  }},
                 {"dnsRecord", false, [&](const json& x) { r.dnsRecord = wire_opt_string(x); }},
                 {"dnsDomain", false, [&](const json& x) { r.dnsDomain = wire_opt_string(x); }},
                 {"resolvedAt", false, [&](const json& x) { r.resolvedAt = wire_opt_string(x); }},
                 {"createdAt", false, [&](const json& x) { r.createdAt = wire_opt_string(x); }}});
    return r;
}

std::vector<Recipient> read_recipients(const json& v) {
    if (!v.is_array()) fail_invalid_type(v, "a sequence");
    std::vector<Recipient> out;
    for (const auto& e : v) {
        auto r = Recipient::from_wire(read_recipient_wire(e));
        if (!r) fail_message(r.error());
        out.push_back(r.take());
    }
    return out;
}

}  // namespace

Parsed<Team> Team::deserialize(const json& v) {
    return read_wire([&] { return read_team(v); });
}

Parsed<std::vector<Team>> read_team_list(const json& v) {
    return read_wire([&] { return wire_list<Team>(v, read_team); });
}

Parsed<RecipientWire> RecipientWire::deserialize(const json& v) {
    return read_wire([&] { return read_recipient_wire(v); });
}

const std::string& Recipient::publicKey() const {
    if (const auto* u = std::get_if<UserRecipient>(&value)) return u->publicKey;
    return std::get<KeyringRecipient>(value).publicKey;
}

Parsed<Recipient> Recipient::from_wire(RecipientWire w) {
    const std::string kind = w.kind.value_or("user");
    auto need = [&](std::optional<std::string>& field, const char* key) -> std::optional<std::string> {
        if (!field || field->empty()) return "a " + kind + " recipient has no " + key;
        return std::nullopt;
    };
    if (kind == "user") {
        for (auto [f, k] : {std::pair{&w.userId, "userId"}, std::pair{&w.publicKey, "publicKey"}})
            if (auto err = need(*f, k)) return Parsed<Recipient>::failure(*err);
        return Recipient{UserRecipient{std::move(*w.userId), std::move(*w.publicKey)}};
    }
    if (kind == "keyring") {
        for (auto [f, k] : {std::pair{&w.keyringId, "keyringId"}, std::pair{&w.keyringIdentityId, "keyringIdentityId"},
                            std::pair{&w.publicKey, "publicKey"}})
            if (auto err = need(*f, k)) return Parsed<Recipient>::failure(*err);
        return Recipient{
            KeyringRecipient{std::move(*w.keyringId), std::move(*w.keyringIdentityId), std::move(*w.publicKey)}};
    }
    return Parsed<Recipient>::failure("the server listed a recipient of kind " + vault::quoted_text(kind) +
                                      ", which this qvl version can't encrypt to. Upgrade qvl.");
}

Parsed<std::vector<Recipient>> read_recipient_list(const json& v) {
    return read_wire([&] { return read_recipients(v); });
}

Parsed<MetaLimits> MetaLimits::deserialize(const json& v) {
    return read_wire([&] {
        MetaLimits m;
        read_record(v, {"MetaLimits"},
                    {{"maxFileBytes", false, [&](const json& x) { m.maxFileBytes = wire_u64(x); }},
                     {"maxAttachments", false, [&](const json& x) { m.maxAttachments = wire_u64(x); }},
                     {"maxPayloadBytes", false, [&](const json& x) { m.maxPayloadBytes = wire_u64(x); }},
                     {"maxLeaseSeconds", false, [&](const json& x) { m.maxLeaseSeconds = wire_u64(x); }},
                     {"defaultLeaseSeconds", false, [&](const json& x) { m.defaultLeaseSeconds = wire_u64(x); }}});
        return m;
    });
}

Parsed<UserSummary> UserSummary::deserialize(const json& v) {
    return read_wire([&] { return read_user(v); });
}

Parsed<WhoamiToken> WhoamiToken::deserialize(const json& v) {
    return read_wire([&] { return read_token(v); });
}

Parsed<AccessRequest> AccessRequest::deserialize(const json& v) {
    return read_wire([&] { return read_access_request(v); });
}

Parsed<Whoami> Whoami::deserialize(const json& v) {
    return read_wire([&] {
        Whoami w;
        read_record(v, {"Whoami"},
                    {{"user", true, [&](const json& x) { w.user = read_user(x); }},
                     {"token", true, [&](const json& x) { w.token = read_token(x); }}});
        return w;
    });
}

Parsed<AccessRequestList> AccessRequestList::deserialize(const json& v) {
    return read_wire([&] {
        AccessRequestList l;
        read_record(v, {"AccessRequestList"},
                    {{"requests", false,
                      [&](const json& x) { l.requests = wire_list<AccessRequest>(x, read_access_request); }}});
        return l;
    });
}

Parsed<Recipients> Recipients::deserialize(const json& v) {
    return read_wire([&] {
        Recipients r;
        read_record(v, {"Recipients"},
                    {{"recipients", true, [&](const json& x) { r.recipients = read_recipients(x); }},
                     {"fingerprint", true, [&](const json& x) { r.fingerprint = wire_string(x); }},
                     {"missingUserIds", false, [&](const json& x) { r.missingUserIds = wire_string_list(x); }}});
        return r;
    });
}

}  // namespace qvl::api
