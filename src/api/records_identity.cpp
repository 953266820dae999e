#include "api/records.hpp"

namespace qvl::api {

namespace {

// The identity records are read from ordinary values (tests, fuzzing) and
// from the program's own values (the answer, whose wrapped identities must
// not be left in released memory): every reader works on either.

// The fields of one unlock-method alternative, read from the object (its
// `kind` skipped) or from the array elements after the kind.
template <class J, class Fields>
void read_method_fields(const J& v, bool from_array, std::string_view variant, Fields fields) {
    if (!from_array) {
        read_record(v, {variant}, fields);
        return;
    }
    J rest(J::value_t::array);
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    const std::size_t count = fields.size();
    if (rest.size() > count)
        fail_invalid_length(rest.size(), std::to_string(count) + (count == 1 ? " element" : " elements") + " in sequence");
    read_record(rest, {"variant UnlockMethod::" + std::string(variant)}, fields);
}

template <class J>
UnlockMethod read_unlock_method(const J& v) {
    using Field = BasicWireField<J>;
    const J* kind = nullptr;
    bool from_array = false;
    if (v.is_object()) {
        auto it = v.find(std::string_view("kind"));
        if (it != v.end()) kind = &*it;
    } else if (v.is_array()) {
        from_array = true;
        if (!v.empty()) kind = &v[0];
    } else {
        fail_invalid_type(v, "internally tagged enum UnlockMethod");
    }
    if (kind == nullptr) fail_missing_field("kind");
    if (!kind->is_string()) fail_invalid_type(*kind, "variant identifier");
    const std::string tag = wire_string(*kind);

    if (tag == "passphrase") {
        UnlockMethod::Passphrase p;
        read_method_fields(v, from_array, "Passphrase",
                           std::initializer_list<Field>{
                               {"wrappedIdentity", true, [&](const J& x) { p.wrappedIdentity = wire_secret_string(x); }}});
        return UnlockMethod{std::move(p)};
    }
    if (tag == "security_key") {
        UnlockMethod::SecurityKey s;
        read_method_fields(
            v, from_array, "SecurityKey",
            std::initializer_list<Field>{
                {"id", true, [&](const J& x) { s.id = wire_string(x); }},
                {"label", false, [&](const J& x) { s.label = wire_string(x); }},
                {"credentialId", true, [&](const J& x) { s.credentialId = wire_string(x); }},
                {"rpId", true, [&](const J& x) { s.rpId = wire_string(x); }},
                {"prfSalt", true, [&](const J& x) { s.prfSalt = wire_string(x); }},
                {"wrapperRecipient", true, [&](const J& x) { s.wrapperRecipient = wire_string(x); }},
                {"methodTag", true, [&](const J& x) { s.methodTag = wire_string(x); }},
                {"wrappedIdentity", true, [&](const J& x) { s.wrappedIdentity = wire_secret_string(x); }},
                {"transports", false, [&](const J& x) { s.transports = wire_string_list(x); }}});
        return UnlockMethod{std::move(s)};
    }
    if (from_array && v.size() > 1) fail_invalid_length(v.size() - 1, "0 elements in sequence");
    return UnlockMethod{UnlockMethod::Unknown{}};
}

template <class J>
std::optional<Identity> read_identity(const J& v) {
    if (v.is_null()) return std::nullopt;
    Identity id;
    read_record(v, {"Identity"},
                {{"id", true, [&](const J& x) { id.id = wire_string(x); }},
                 {"publicKey", true, [&](const J& x) { id.publicKey = wire_string(x); }},
                 {"wrappedIdentity", false,
                  [&](const J& x) {
                      if (!x.is_null()) id.wrappedIdentity = wire_secret_string(x);
                  }},
                 {"kind", false, [&](const J& x) { id.kind = wire_opt_string(x); }},
                 {"unlockMethods", false,
                  [&](const J& x) { id.unlockMethods = wire_list<UnlockMethod>(x, read_unlock_method<J>); }}});
    return id;
}

template <class J>
Parsed<IdentityResponse> read_identity_response(const J& v) {
    return read_wire([&] {
        IdentityResponse r;
        // The array form holds exactly the one element.
        read_record(v, {"IdentityResponse"},
                    {{"identity", false, [&](const J& x) { r.identity = read_identity(x); }, true}});
        return r;
    });
}

std::optional<UnlockRequestKeyring> read_request_keyring(const json& v) {
    if (v.is_null()) return std::nullopt;
    UnlockRequestKeyring k;
    read_record(v, {"UnlockRequestKeyring"},
                {{"id", true, [&](const json& x) { k.id = wire_string(x); }},
                 {"label", true, [&](const json& x) { k.label = wire_string(x); }},
                 {"kind", false, [&](const json& x) { k.kind = wire_string(x); }},
                 {"teamId", true, [&](const json& x) { k.teamId = wire_string(x); }},
                 {"teamName", false, [&](const json& x) { k.teamName = wire_string(x); }},
                 {"currentGenerationId", true, [&](const json& x) { k.currentGenerationId = wire_string(x); }}});
    return k;
}

}  // namespace

Parsed<UnlockMethod> UnlockMethod::deserialize(const json& v) {
    return read_wire([&] { return read_unlock_method(v); });
}

Parsed<std::optional<Identity>> Identity::deserialize(const json& v) {
    return read_wire([&] { return read_identity(v); });
}

Parsed<IdentityResponse> IdentityResponse::deserialize(const json& v) { return read_identity_response(v); }

Parsed<IdentityResponse> IdentityResponse::deserialize(const SecureJson& v) { return read_identity_response(v); }

Parsed<DeviceAuthorization> DeviceAuthorization::deserialize(const json& v) {
    return read_wire([&] {
        DeviceAuthorization d;
        read_record(v, {"DeviceAuthorization"},
                    {{"deviceCode", true, [&](const json& x) { d.deviceCode = wire_string(x); }},
                     {"userCode", true, [&](const json& x) { d.userCode = wire_string(x); }},
                     {"verificationUri", true, [&](const json& x) { d.verificationUri = wire_string(x); }},
                     {"verificationUriComplete", true,
                      [&](const json& x) { d.verificationUriComplete = wire_string(x); }},
                     {"interval", true, [&](const json& x) { d.interval = wire_u64(x); }},
                     {"expiresIn", true, [&](const json& x) { d.expiresIn = wire_u64(x); }}});
        return d;
    });
}

Parsed<std::optional<UnlockRequestKeyring>> UnlockRequestKeyring::deserialize(const json& v) {
    return read_wire([&] { return read_request_keyring(v); });
}

Parsed<UnlockRequestCreated> UnlockRequestCreated::deserialize(const json& v) {
    return read_wire([&] {
        UnlockRequestCreated u;
        read_record(v, {"UnlockRequestCreated"},
                    {{"requestId", true, [&](const json& x) { u.requestId = wire_string(x); }},
                     {"purpose", true, [&](const json& x) { u.purpose = wire_string(x); }},
                     {"expiresAt", true, [&](const json& x) { u.expiresAt = wire_string(x); }},
                     {"expiresIn", true, [&](const json& x) { u.expiresIn = wire_u64(x); }},
                     {"interval", true, [&](const json& x) { u.interval = wire_u64(x); }},
                     {"identityId", true, [&](const json& x) { u.identityId = wire_string(x); }},
                     {"keyring", false, [&](const json& x) { u.keyring = read_request_keyring(x); }}});
        return u;
    });
}

}  // namespace qvl::api
