/*
 * Reads the answers about teams, users, tokens, access requests, limits and recipients into
 * records. The work is split in two layers: the functions in the unnamed namespace return a plain
 * record and throw on bad input, and the public functions wrap them in read_wire, which gives the
 * record or the failure text as a Parsed. Nested records are read by calling the inner layer
 * directly, so one failure deep inside ends the whole read. Recipients take an extra step: the
 * loose RecipientWire is read first and Recipient::from_wire then checks it and picks the variant.
 */
#include "api/records.hpp"

#include "vault/content.hpp"

namespace qvl::api {

namespace {

Team read_team(const json& v) {
    return read_record<Team>(v, {"Team", true, true},
                             {{"id", true, [](Team& t, const json& x) { t.id = wire_string(x); }},
                              {"name", true, [](Team& t, const json& x) { t.name = wire_string(x); }},
                              {"slug", false, [](Team& t, const json& x) { t.slug = wire_opt_string(x); }},
                              {"role", false, [](Team& t, const json& x) { t.role = wire_opt_string(x); }}});
}

// No member is required here, because which ones are needed depends on the kind; from_wire decides
// that later. kind goes through the plain string reader while the others go through the optional
// one, and an absent kind stays unset.
RecipientWire read_recipient_wire(const json& v) {
    using W = RecipientWire;
    return read_record<W>(
        v, {"RecipientWire"},
        {{"kind", false, [](W& w, const json& x) { w.kind = wire_string(x); }},
         {"userId", false, [](W& w, const json& x) { w.userId = wire_opt_string(x); }},
         {"keyringId", false, [](W& w, const json& x) { w.keyringId = wire_opt_string(x); }},
         {"keyringIdentityId", false, [](W& w, const json& x) { w.keyringIdentityId = wire_opt_string(x); }},
         {"publicKey", false, [](W& w, const json& x) { w.publicKey = wire_opt_string(x); }}});
}

UserSummary read_user(const json& v) {
    using U = UserSummary;
    return read_record<U>(v, {"UserSummary"},
                          {{"id", true, [](U& u, const json& x) { u.id = wire_string(x); }},
                           {"email", true, [](U& u, const json& x) { u.email = wire_string(x); }},
                           {"name", false, [](U& u, const json& x) { u.name = wire_opt_string(x); }}});
}

WhoamiToken read_token(const json& v) {
    using T = WhoamiToken;
    return read_record<T>(v, {"WhoamiToken"},
                          {{"id", true, [](T& t, const json& x) { t.id = wire_string(x); }},
                           {"name", true, [](T& t, const json& x) { t.name = wire_string(x); }},
                           {"scope", true, [](T& t, const json& x) { t.scope = wire_string(x); }},
                           {"teamIds", true, [](T& t, const json& x) { t.teamIds = wire_string_list(x); }},
                           {"expiresAt", true, [](T& t, const json& x) { t.expiresAt = wire_string(x); }}});
}

AccessRequest read_access_request(const json& v) {
    using A = AccessRequest;
    return read_record<A>(v, {"AccessRequest"},
                          {{"id", true, [](A& r, const json& x) { r.id = wire_string(x); }},
                           {"assetId", true, [](A& r, const json& x) { r.assetId = wire_string(x); }},
                           {"status", true, [](A& r, const json& x) { r.status = wire_string(x); }},
                           {"requestType", true, [](A& r, const json& x) { r.requestType = wire_string(x); }},
                           {"delayExpiresAt", false, [](A& r, const json& x) { r.delayExpiresAt = wire_opt_string(x); }},
                           {"businessHoursOnly", false,
                            [](A& r, const json& x) {
                                // A null leaves the optional unset, the same as an absent member,
                                // so a caller sees three states: unset, false and true.
                                if (!x.is_null()) r.businessHoursOnly = wire_bool(x);
                            }},
                           {"dnsRecord", false, [](A& r, const json& x) { r.dnsRecord = wire_opt_string(x); }},
                           {"dnsDomain", false, [](A& r, const json& x) { r.dnsDomain = wire_opt_string(x); }},
                           {"resolvedAt", false, [](A& r, const json& x) { r.resolvedAt = wire_opt_string(x); }},
                           {"createdAt", false, [](A& r, const json& x) { r.createdAt = wire_opt_string(x); }}});
}

std::vector<Recipient> read_recipients(const json& v) {
    // This check comes before the loop because nlohmann lets a range-for run over other types too:
    // a null would give no elements and pass as an empty recipient list, and an object would be
    // walked by its values.
    if (!v.is_array()) fail_invalid_type(v, "a sequence");
    std::vector<Recipient> out;
    for (const auto& e : v) {
        // Each element is read for its types and then checked for its kind. The first one refused
        // fails the whole list with its own text, so a recipient that can't be used is not dropped
        // silently and the result has as many entries, in the same order, as the array.
        auto r = Recipient::from_wire(read_recipient_wire(e));
        if (!r) fail_message(r.error());
        out.push_back(r.take());
    }
    return out;
}

}  // namespace

Parsed<Team> Team::deserialize(const json& v) {
    // The lambda lets the throwing reader run inside read_wire, so a bad member reaches the caller
    // as failure text in the Parsed.
    return read_wire([&] { return read_team(v); });
}

Parsed<std::vector<Team>> read_team_list(const json& v) {
    return read_wire([&] { return wire_list<Team>(v, read_team); });
}

Parsed<RecipientWire> RecipientWire::deserialize(const json& v) {
    return read_wire([&] { return read_recipient_wire(v); });
}

const std::string& Recipient::publicKey() const {
    // The last line relies on the variant having just two alternatives. With a third one, std::get
    // would throw for it, so a new kind needs its own branch here as well as in from_wire.
    if (const auto* u = std::get_if<UserRecipient>(&value)) return u->publicKey;
    return std::get<KeyringRecipient>(value).publicKey;
}

// Takes the wire record by value so that its strings can be moved into the result. Fields that
// belong to another kind are ignored: a user recipient that also has a keyringId is accepted and
// the keyringId dropped.
Parsed<Recipient> Recipient::from_wire(RecipientWire w) {
    // An absent kind means a user. An empty string is not absent: it stays empty, matches neither
    // branch and is refused at the end.
    const std::string kind = w.kind.value_or("user");
    // The result is the error text, so an empty optional means the field is fine. Absent and empty
    // strings are refused alike.
    auto need = [&](std::optional<std::string>& field, const char* key) -> std::optional<std::string> {
        if (!field || field->empty()) return "a " + kind + " recipient has no " + key;
        return std::nullopt;
    };
    if (kind == "user") {
        // The pairs hold pointers, so the check looks at the fields of w themselves, and their
        // order decides which gap is named first. With no kind, userId "u1" and no publicKey, the
        // first pass finds nothing and the second returns "a user recipient has no publicKey".
        for (auto [f, k] : {std::pair{&w.userId, "userId"}, std::pair{&w.publicKey, "publicKey"}})
            if (auto err = need(*f, k)) return Parsed<Recipient>::failure(*err);
        // Dereferencing the optionals is valid only because the loop above has returned for any
        // that is unset; keep the check ahead of the moves.
        return Recipient{UserRecipient{std::move(*w.userId), std::move(*w.publicKey)}};
    }
    // A keyring needs its identity id as well as its own id and key, so three fields are checked
    // before they are moved.
    if (kind == "keyring") {
        for (auto [f, k] : {std::pair{&w.keyringId, "keyringId"}, std::pair{&w.keyringIdentityId, "keyringIdentityId"},
                            std::pair{&w.publicKey, "publicKey"}})
            if (auto err = need(*f, k)) return Parsed<Recipient>::failure(*err);
        return Recipient{
            KeyringRecipient{std::move(*w.keyringId), std::move(*w.keyringIdentityId), std::move(*w.publicKey)}};
    }
    // An unknown kind is a failure and not a skipped entry, which through read_recipients refuses
    // the whole list. The kind is text from the server, so it passes through quoted_text before it
    // enters the message.
    return Parsed<Recipient>::failure("the server listed a recipient of kind " + vault::quoted_text(kind) +
                                      ", which this qvl version can't encrypt to. Upgrade qvl.");
}

Parsed<std::vector<Recipient>> read_recipient_list(const json& v) {
    return read_wire([&] { return read_recipients(v); });
}

Parsed<MetaLimits> MetaLimits::deserialize(const json& v) {
    using M = MetaLimits;
    // Every limit may be absent and then keeps its default of 0. A 0 in the record can therefore
    // mean "not sent" as well as a sent zero.
    return read_wire([&] {
        return read_record<M>(
            v, {"MetaLimits"},
            {{"maxFileBytes", false, [](M& m, const json& x) { m.maxFileBytes = wire_u64(x); }},
             {"maxAttachments", false, [](M& m, const json& x) { m.maxAttachments = wire_u64(x); }},
             {"maxPayloadBytes", false, [](M& m, const json& x) { m.maxPayloadBytes = wire_u64(x); }},
             {"maxLeaseSeconds", false, [](M& m, const json& x) { m.maxLeaseSeconds = wire_u64(x); }},
             {"defaultLeaseSeconds", false, [](M& m, const json& x) { m.defaultLeaseSeconds = wire_u64(x); }}});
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
    // Both parts are required, and their readers run inside this one read_wire, so a bad token
    // fails the answer even when the user was read.
    return read_wire([&] {
        return read_record<Whoami>(v, {"Whoami"},
                                   {{"user", true, [](Whoami& w, const json& x) { w.user = read_user(x); }},
                                    {"token", true, [](Whoami& w, const json& x) { w.token = read_token(x); }}});
    });
}

Parsed<AccessRequestList> AccessRequestList::deserialize(const json& v) {
    using L = AccessRequestList;
    // An answer without "requests" gives an empty list, not a failure. When the member is there,
    // one bad entry fails the whole answer.
    return read_wire([&] {
        return read_record<L>(v, {"AccessRequestList"},
                              {{"requests", false, [](L& l, const json& x) {
                                    l.requests = wire_list<AccessRequest>(x, read_access_request);
                                }}});
    });
}

Parsed<Recipients> Recipients::deserialize(const json& v) {
    using R = Recipients;
    // The recipients and their fingerprint are both required, so a list without its fingerprint is
    // refused. An absent missingUserIds leaves that list empty.
    return read_wire([&] {
        return read_record<R>(
            v, {"Recipients"},
            {{"recipients", true, [](R& r, const json& x) { r.recipients = read_recipients(x); }},
             {"fingerprint", true, [](R& r, const json& x) { r.fingerprint = wire_string(x); }},
             {"missingUserIds", false, [](R& r, const json& x) { r.missingUserIds = wire_string_list(x); }}});
    });
}

}  // namespace qvl::api
