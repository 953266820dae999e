/*
 * Sends the two requests that create leases and turns lease answers, which carry a secret share,
 * into typed records. A body struct serializes itself to SecretBytes, api_exchange sends them, and
 * the matching reader parses the bytes that come back. All four readers go through
 * read_lease_answer, so they share one rule for duplicates and one error text. The two create
 * calls report a refusal differently: create_lease leaves it to expect_success_bytes, while
 * create_ring_lease returns the ApiFailure as a value, so its caller has to look at the variant.
 */
#include "api/lease_calls.hpp"

#include "api/endpoints.hpp"
#include "api/wire.hpp"
#include "error/api_error.hpp"

namespace qvl::api {

namespace {

using ojson = nlohmann::ordered_json;
using SJ = SecureJson;

// A lease answer, read by the program's own reader (a declared key given
// twice is refused); a failure names nothing of the answer, which holds the
// share.
template <class R>
R read_lease_answer(const SecretBytes& body, std::string_view name, std::initializer_list<SecureField<R>> fields) {
    const SecureJson v = parse_secure_answer(body, true);
    // A missing member or one of the wrong type makes the record read fail. read_quietly hands
    // that back as an empty optional, so the detailed failure text goes no further than this line.
    std::optional<R> r = read_quietly([&] { return read_record<R>(v, {.name = name, .refuse_duplicates = true}, fields); });
    if (!r) throw lease_answer_error();
    return std::move(*r);
}

}  // namespace

CliError lease_answer_error() {
    return CliError::general("Unexpected response from the server for a lease request.");
}

SecretBytes LeaseCreateBody::serialize() const {
    ojson o = ojson::object();
    o["identityId"] = identityId;
    o["ttlSeconds"] = ttlSeconds;
    return to_compact_json(o);
}

SecretBytes RingLeaseCreateBody::serialize() const {
    // ordered_json prints keys in the order they are assigned, so these lines fix the order on the
    // wire. Plain nlohmann json would sort them and put currentGenerationId first.
    ojson o = ojson::object();
    o["teamId"] = teamId;
    o["keyringId"] = keyringId;
    o["generationIds"] = generationIds;
    o["ttlSeconds"] = ttlSeconds;
    o["identityId"] = identityId;
    o["currentGenerationId"] = currentGenerationId;
    o["requestId"] = requestId;
    return to_compact_json(o);
}

LeaseCreated read_lease_created(const SecretBytes& body) {
    using L = LeaseCreated;
    return read_lease_answer<L>(body, "LeaseCreated",
                                {{"leaseId", true, [](L& l, const SJ& x) { l.leaseId = wire_string(x); }},
                                 {"share", true, [](L& l, const SJ& x) { l.share = wire_secret_string(x); }},
                                 {"expiresAt", true, [](L& l, const SJ& x) { l.expiresAt = wire_string(x); }}});
}

RingLeaseCreated read_ring_lease_created(const SecretBytes& body) {
    using L = RingLeaseCreated;
    return read_lease_answer<L>(body, "RingLeaseCreated",
                                {{"id", true, [](L& l, const SJ& x) { l.id = wire_string(x); }},
                                 {"share", true, [](L& l, const SJ& x) { l.share = wire_secret_string(x); }},
                                 {"expiresAt", true, [](L& l, const SJ& x) { l.expiresAt = wire_string(x); }}});
}

LeaseShare read_lease_share(const SecretBytes& body) {
    using L = LeaseShare;
    return read_lease_answer<L>(body, "LeaseShare",
                                {{"share", true, [](L& l, const SJ& x) { l.share = wire_secret_string(x); }},
                                 {"expiresAt", true, [](L& l, const SJ& x) { l.expiresAt = wire_string(x); }},
                                 {"identityId", true, [](L& l, const SJ& x) { l.identityId = wire_string(x); }}});
}

RingLeaseShare read_ring_lease_share(const SecretBytes& body) {
    using L = RingLeaseShare;
    return read_lease_answer<L>(
        body, "RingLeaseShare",
        {{"share", true, [](L& l, const SJ& x) { l.share = wire_secret_string(x); }},
         {"id", true, [](L& l, const SJ& x) { l.id = wire_string(x); }},
         {"teamId", true, [](L& l, const SJ& x) { l.teamId = wire_string(x); }},
         {"keyringId", true, [](L& l, const SJ& x) { l.keyringId = wire_string(x); }},
         {"generationIds", true, [](L& l, const SJ& x) { l.generationIds = wire_string_list(x); }},
         {"expiresAt", true, [](L& l, const SJ& x) { l.expiresAt = wire_string(x); }}});
}

LeaseCreated create_lease(const ApiClient& client, const LeaseCreateBody& body, const CancelToken& cancel) {
    // The exchange takes a pointer to these bytes, so they are held in a named local that lives
    // until the call has returned.
    const SecretBytes bytes = body.serialize();
    return read_lease_created(
        expect_success_bytes(api_exchange(client, endpoint_request(Endpoint::CreateLease), &bytes, cancel)));
}

std::variant<RingLeaseCreated, ApiFailure> create_ring_lease(const ApiClient& client, const RingLeaseCreateBody& body,
                                                             const CancelToken& cancel) {
    const SecretBytes bytes = body.serialize();
    auto r = api_exchange(client, endpoint_request(Endpoint::CreateRingLease), &bytes, cancel);
    // The failure has to be taken out first: std::get below would throw bad_variant_access on a
    // result that holds an ApiFailure. A success whose body can't be read is no ApiFailure; it
    // leaves as the lease error thrown by the reader.
    if (auto* f = std::get_if<ApiFailure>(&r)) return std::move(*f);
    return read_ring_lease_created(std::get<HttpResponse>(r).body);
}

}  // namespace qvl::api
