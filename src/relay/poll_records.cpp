/*
 * Turns the JSON answer to one poll into an UnlockPoll. UnlockPoll::deserialize runs read_poll,
 * which finds the state tag, checks it, and then passes the whole value, tag included, to the
 * reader of that variant. The approved reader calls further readers for the identity, the keyring
 * and the keyring's generations. The readers share no state, and a bad shape ends the read through
 * the api::fail_ functions.
 */
#include "relay/poll_records.hpp"

namespace qvl::relay {

namespace {

using api::json;
using api::read_record;
using api::wire_string;

UnlockPollIdentity read_identity(const json& v) {
    using I = UnlockPollIdentity;
    return read_record<I>(v, {"UnlockPollIdentity"},
                          {{"id", true, [](I& i, const json& x) { i.id = wire_string(x); }},
                           {"publicKey", true, [](I& i, const json& x) { i.publicKey = wire_string(x); }}});
}

UnlockPollGeneration read_generation(const json& v) {
    using G = UnlockPollGeneration;
    return read_record<G>(v, {"UnlockPollGeneration"},
                          {{"id", true, [](G& g, const json& x) { g.id = wire_string(x); }},
                           {"publicKey", true, [](G& g, const json& x) { g.publicKey = wire_string(x); }},
                           {"current", true, [](G& g, const json& x) { g.current = api::wire_bool(x); }}});
}

std::optional<UnlockPollKeyring> read_keyring(const json& v) {
    // An explicit null means no keyring, so it becomes an empty optional here and is not read as a
    // record.
    if (v.is_null()) return std::nullopt;
    using K = UnlockPollKeyring;
    return read_record<K>(v, {"UnlockPollKeyring"},
                          {{"teamId", true, [](K& k, const json& x) { k.teamId = wire_string(x); }},
                           {"keyringId", true, [](K& k, const json& x) { k.keyringId = wire_string(x); }},
                           {"generations", true, [](K& k, const json& x) {
                                k.generations = api::wire_list<UnlockPollGeneration>(x, read_generation);
                            }}});
}

// The variants are read from the same value: `state` is not one of their
// fields, and in the array form it is the leading element.
UnlockPending read_pending(const json& v) {
    using P = UnlockPending;
    return read_record<P>(v, {.name = "UnlockPoll::Pending", .tag_elements = 1},
                          {{"expiresAt", false, [](P& p, const json& x) { p.expiresAt = wire_string(x); }},
                           {"interval", false, [](P& p, const json& x) {
                                // Null clears the interval while 0 is passed to the number reader,
                                // so a caller can tell no interval from a zero one.
                                if (x.is_null()) p.interval.reset();
                                else p.interval = api::wire_u64(x);
                            }}});
}

UnlockApproved read_approved(const json& v) {
    using A = UnlockApproved;
    return read_record<A>(v, {.name = "UnlockApproved", .tag_elements = 1},
                          {{"ciphertext", true, [](A& a, const json& x) { a.ciphertext = wire_string(x); }},
                           {"approvedAt", false, [](A& a, const json& x) { a.approvedAt = wire_string(x); }},
                           {"identity", true, [](A& a, const json& x) { a.identity = read_identity(x); }},
                           {"keyring", false, [](A& a, const json& x) { a.keyring = read_keyring(x); }}});
}

UnlockPoll read_poll(const json& v) {
    const json* state = nullptr;
    // The tag is found by name in an object such as {"state":"pending"} and by place in an array
    // such as ["pending"]. The pointer refers into v, so nothing is copied.
    if (v.is_object()) {
        auto it = v.find("state");
        if (it == v.end()) api::fail_missing_field("state");
        state = &*it;
    } else if (v.is_array()) {
        // Checked before v[0], because indexing a const array past its end is undefined.
        if (v.empty()) api::fail_missing_field("state");
        state = &v[0];
    } else {
        api::fail_invalid_type(v, "internally tagged enum UnlockPoll");
    }
    // Must come before get_ref, which throws the JSON library's own type error when the value is
    // not a string.
    if (!state->is_string()) api::fail_invalid_type(*state, "variant identifier");
    const auto& s = state->get_ref<const std::string&>();
    // The match is exact and case-sensitive: "Pending" ends at the unknown variant failure below.
    if (s == "pending") return UnlockPoll{read_pending(v)};
    if (s == "approved") return UnlockPoll{read_approved(v)};
    api::fail_message("unknown variant `" + s + "`, expected `pending` or `approved`");
}

}  // namespace

api::Parsed<UnlockPoll> UnlockPoll::deserialize(const json& v) {
    return api::read_wire([&] { return read_poll(v); });
}

}  // namespace qvl::relay
