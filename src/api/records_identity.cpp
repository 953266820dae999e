/*
 * Turns JSON answers about identities, device authorization and unlock requests into typed
 * records. Each public `deserialize` runs a reader inside `read_wire`, and the reader hands
 * `read_record` a table of wire names and setters, so a new field needs only a new row. Readers
 * nest: `IdentityResponse` goes through `read_identity`, which passes its list of methods to
 * `read_unlock_method` one element at a time. The identity types take `SecureJson` from end to
 * end; the device and unlock request types take plain `json`.
 */
#include "api/records.hpp"

namespace qvl::api {

namespace {

// The identity answer carries wrapped identities: it is read from the
// program's own values (strings in wiped memory) only.
using SJ = SecureJson;

// One alternative of the method: read from the object (its `kind` skipped
// as undeclared), or from the array elements after the kind.
template <class R>
R read_method(const SJ& v, std::string_view variant, std::initializer_list<SecureField<R>> fields) {
    if (!v.is_array()) return read_record<R>(v, {variant}, fields);
    // Element 0 is the kind, so it is not counted. The subtraction cannot wrap:
    // `read_unlock_method` has already refused an empty array, for want of a kind.
    const std::size_t n = v.size() - 1;
    const std::size_t count = fields.size();
    // Only a surplus is refused here: `["passphrase", "a", "b"]` has n = 2 against one field and
    // fails with "1 element in sequence". An array that is too short goes on to `read_record`.
    if (n > count) fail_invalid_length(n, std::to_string(count) + (count == 1 ? " element" : " elements") + " in sequence");
    const std::string name = "variant UnlockMethod::" + std::string(variant);
    // `tag_elements = 1` accounts for the kind in front, so that the first field is read from
    // element 1.
    return read_record<R>(v, {.name = name, .tag_elements = 1}, fields);
}

// Picks the alternative from the kind alone, before any other field is read. The kind is the
// member "kind" of an object or the first element of an array; any other JSON type is refused.
UnlockMethod read_unlock_method(const SJ& v) {
    const SJ* kind = nullptr;
    if (v.is_object()) {
        kind = member(v, "kind");
    } else if (v.is_array()) {
        // An empty array leaves `kind` null and so ends in the same missing-field error as an
        // object without the member.
        if (!v.empty()) kind = &v[0];
    } else {
        fail_invalid_type(v, "internally tagged enum UnlockMethod");
    }
    if (kind == nullptr) fail_missing_field("kind");
    if (!kind->is_string()) fail_invalid_type(*kind, "variant identifier");
    const std::string tag = wire_string(*kind);

    // The comparison is exact: "Passphrase" with a capital is not this method and falls through to
    // `Unknown`.
    if (tag == "passphrase") {
        using P = UnlockMethod::Passphrase;
        return UnlockMethod{read_method<P>(
            v, "Passphrase",
            {{"wrappedIdentity", true, [](P& p, const SJ& x) { p.wrappedIdentity = wire_secret_string(x); }}})};
    }
    if (tag == "security_key") {
        using K = UnlockMethod::SecurityKey;
        // The order of the rows matters: the array form has no names and fills the fields by
        // position. Only `wrappedIdentity` is read with `wire_secret_string`.
        return UnlockMethod{read_method<K>(
            v, "SecurityKey",
            {{"id", true, [](K& k, const SJ& x) { k.id = wire_string(x); }},
             {"label", false, [](K& k, const SJ& x) { k.label = wire_string(x); }},
             {"credentialId", true, [](K& k, const SJ& x) { k.credentialId = wire_string(x); }},
             {"rpId", true, [](K& k, const SJ& x) { k.rpId = wire_string(x); }},
             {"prfSalt", true, [](K& k, const SJ& x) { k.prfSalt = wire_string(x); }},
             {"wrapperRecipient", true, [](K& k, const SJ& x) { k.wrapperRecipient = wire_string(x); }},
             {"methodTag", true, [](K& k, const SJ& x) { k.methodTag = wire_string(x); }},
             {"wrappedIdentity", true, [](K& k, const SJ& x) { k.wrappedIdentity = wire_secret_string(x); }},
             {"transports", false, [](K& k, const SJ& x) { k.transports = wire_string_list(x); }}})};
    }
    // A kind not listed above is no error, so an answer with a newer method can still be read. An
    // object may then carry any other members, but an array must hold the kind alone: `["new"]`
    // gives `Unknown`, `["new", 1]` fails with length 1.
    if (v.is_array() && v.size() > 1) fail_invalid_length(v.size() - 1, "0 elements in sequence");
    return UnlockMethod{UnlockMethod::Unknown{}};
}

// A JSON null is a valid answer meaning no identity, and is told apart from a value that cannot be
// read.
std::optional<Identity> read_identity(const SJ& v) {
    if (v.is_null()) return std::nullopt;
    return read_record<Identity>(
        v, {"Identity"},
        {{"id", true, [](Identity& i, const SJ& x) { i.id = wire_string(x); }},
         {"publicKey", true, [](Identity& i, const SJ& x) { i.publicKey = wire_string(x); }},
         {"wrappedIdentity", false,
          [](Identity& i, const SJ& x) {
              // A null leaves the field as it was constructed, the same as when the member is
              // absent.
              if (!x.is_null()) i.wrappedIdentity = wire_secret_string(x);
          }},
         {"kind", false, [](Identity& i, const SJ& x) { i.kind = wire_opt_string(x); }},
         {"unlockMethods", false,
          [](Identity& i, const SJ& x) { i.unlockMethods = wire_list<UnlockMethod>(x, read_unlock_method); }}});
}

// Takes null as no keyring, which is how `UnlockRequestCreated` gets an empty `keyring` from an
// explicit null.
std::optional<UnlockRequestKeyring> read_request_keyring(const json& v) {
    if (v.is_null()) return std::nullopt;
    using K = UnlockRequestKeyring;
    // The setters for `kind` and `teamName` do not skip null as `read_identity` does for
    // `wrappedIdentity`: whatever value is present goes to `wire_string`.
    return read_record<K>(v, {"UnlockRequestKeyring"},
                          {{"id", true, [](K& k, const json& x) { k.id = wire_string(x); }},
                           {"label", true, [](K& k, const json& x) { k.label = wire_string(x); }},
                           {"kind", false, [](K& k, const json& x) { k.kind = wire_string(x); }},
                           {"teamId", true, [](K& k, const json& x) { k.teamId = wire_string(x); }},
                           {"teamName", false, [](K& k, const json& x) { k.teamName = wire_string(x); }},
                           {"currentGenerationId", true,
                            [](K& k, const json& x) { k.currentGenerationId = wire_string(x); }}});
}

}  // namespace

Parsed<UnlockMethod> UnlockMethod::deserialize(const SecureJson& v) {
    return read_wire([&] { return read_unlock_method(v); });
}

// The optional sits inside `Parsed`, so a caller has two things to check: whether the read
// succeeded, and then whether there is an identity.
Parsed<std::optional<Identity>> Identity::deserialize(const SecureJson& v) {
    return read_wire([&] { return read_identity(v); });
}

Parsed<IdentityResponse> IdentityResponse::deserialize(const SecureJson& v) {
    return read_wire([&] {
        // The array form holds exactly the one element.
        return read_record<IdentityResponse>(
            v, {"IdentityResponse"},
            {{"identity", false, [](IdentityResponse& r, const SJ& x) { r.identity = read_identity(x); }, true}});
    });
}

Parsed<DeviceAuthorization> DeviceAuthorization::deserialize(const json& v) {
    using D = DeviceAuthorization;
    return read_wire([&] {
        return read_record<D>(
            v, {"DeviceAuthorization"},
            {{"deviceCode", true, [](D& d, const json& x) { d.deviceCode = wire_string(x); }},
             {"userCode", true, [](D& d, const json& x) { d.userCode = wire_string(x); }},
             {"verificationUri", true, [](D& d, const json& x) { d.verificationUri = wire_string(x); }},
             {"verificationUriComplete", true, [](D& d, const json& x) { d.verificationUriComplete = wire_string(x); }},
             {"interval", true, [](D& d, const json& x) { d.interval = wire_u64(x); }},
             {"expiresIn", true, [](D& d, const json& x) { d.expiresIn = wire_u64(x); }}});
    });
}

Parsed<std::optional<UnlockRequestKeyring>> UnlockRequestKeyring::deserialize(const json& v) {
    return read_wire([&] { return read_request_keyring(v); });
}

Parsed<UnlockRequestCreated> UnlockRequestCreated::deserialize(const json& v) {
    using U = UnlockRequestCreated;
    return read_wire([&] {
        // `expiresAt` is kept as the text received and is not parsed as a time here; `expiresIn`
        // and `interval` are read as unsigned numbers.
        return read_record<U>(v, {"UnlockRequestCreated"},
                              {{"requestId", true, [](U& u, const json& x) { u.requestId = wire_string(x); }},
                               {"purpose", true, [](U& u, const json& x) { u.purpose = wire_string(x); }},
                               {"expiresAt", true, [](U& u, const json& x) { u.expiresAt = wire_string(x); }},
                               {"expiresIn", true, [](U& u, const json& x) { u.expiresIn = wire_u64(x); }},
                               {"interval", true, [](U& u, const json& x) { u.interval = wire_u64(x); }},
                               {"identityId", true, [](U& u, const json& x) { u.identityId = wire_string(x); }},
                               {"keyring", false, [](U& u, const json& x) { u.keyring = read_request_keyring(x); }}});
    });
}

}  // namespace qvl::api
