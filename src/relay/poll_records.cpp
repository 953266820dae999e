#include "relay/poll_records.hpp"

namespace qvl::relay {

namespace {

using api::json;
using api::read_record;
using api::wire_string;

UnlockPollIdentity read_identity(const json& v) {
    UnlockPollIdentity r;
    read_record(v, {"UnlockPollIdentity"},
                {{"id", true, [&](const json& x) { r.id = wire_string(x); }},
                 {"publicKey", true, [&](const json& x) { r.publicKey = wire_string(x); }}});
    return r;
}

UnlockPollGeneration read_generation(const json& v) {
    UnlockPollGeneration r;
    read_record(v, {"UnlockPollGeneration"},
                {{"id", true, [&](const json& x) { r.id = wire_string(x); }},
                 {"publicKey", true, [&](const json& x) { r.publicKey = wire_string(x); }},
                 {"current", true, [&](const json& x) { r.current = api::wire_bool(x); }}});
    return r;
}

std::optional<UnlockPollKeyring> read_keyring(const json& v) {
    if (v.is_null()) return std::nullopt;
    UnlockPollKeyring r;
    read_record(v, {"UnlockPollKeyring"},
                {{"teamId", true, [&](const json& x) { r.teamId = wire_string(x); }},
                 {"keyringId", true, [&](const json& x) { r.keyringId = wire_string(x); }},
                 {"generations", true, [&](const json& x) {
                      r.generations = api::wire_list<UnlockPollGeneration>(x, read_generation);
                  }}});
    return r;
}

UnlockPending read_pending(const json& v) {
    UnlockPending p;
    read_record(v, {"UnlockPoll::Pending"},
                {{"expiresAt", false, [&](const json& x) { p.expiresAt = wire_string(x); }},
                 {"interval", false, [&](const json& x) {
                      if (x.is_null()) p.interval.reset();
                      else p.interval = api::wire_u64(x);
                  }}});
    return p;
}

UnlockApproved read_approved(const json& v) {
    UnlockApproved a;
    read_record(v, {"UnlockApproved"},
                {{"ciphertext", true, [&](const json& x) { a.ciphertext = wire_string(x); }},
                 {"approvedAt", false, [&](const json& x) { a.approvedAt = wire_string(x); }},
                 {"identity", true, [&](const json& x) { a.identity = read_identity(x); }},
                 {"keyring", false, [&](const json& x) { a.keyring = read_keyring(x); }}});
    return a;
}

UnlockPoll read_poll(const json& v) {
    const json* state = nullptr;
    json rest;
    if (v.is_object()) {
        auto it = v.find("state");
        if (it == v.end()) api::fail_missing_field("state");
        state = &*it;
        rest = json::object();
        for (auto i = v.begin(); i != v.end(); ++i)
            if (i.key() != "state") rest[i.key()] = i.value();
    } else if (v.is_array()) {
        if (v.empty()) api::fail_missing_field("state");
        state = &v[0];
        rest = json::array();
        for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    } else {
        api::fail_invalid_type(v, "internally tagged enum UnlockPoll");
    }
    if (!state->is_string()) api::fail_invalid_type(*state, "variant identifier");
    const auto& s = state->get_ref<const std::string&>();
    if (s == "pending") return UnlockPoll{read_pending(rest)};
    if (s == "approved") return UnlockPoll{read_approved(rest)};
    api::fail_message("unknown variant `" + s + "`, expected `pending` or `approved`");
}

}  // namespace

api::Parsed<UnlockPoll> UnlockPoll::deserialize(const json& v) {
    return api::read_wire([&] { return read_poll(v); });
}

}  // namespace qvl::relay
