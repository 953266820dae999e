#include "api/lease_calls.hpp"

#include "api/endpoints.hpp"
#include "api/json_scan.hpp"
#include "error/api_error.hpp"

namespace qvl::api {

namespace {

using ojson = nlohmann::ordered_json;

std::string_view text_of(const SecretBytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The three strings of a lease answer, in declaration order.
std::vector<SecretString> read_three(const SecretBytes& body, std::string_view id_key) {
    try {
        return scan_string_record(text_of(body), {id_key, "share", "expiresAt"});
    } catch (const WireError&) {
        // The reader's text may quote the answer, which holds the share.
        throw lease_answer_error();
    }
}

// Sends the POST; a 2xx answer's bytes, or the refusal.
std::variant<HttpResponse, ApiFailure> post_lease(const ApiClient& client, Endpoint create, const SecretBytes& body,
                                                  const CancelToken& cancel) {
    const ApiRequest req = endpoint_request(create);
    std::string url = client.endpoint_url(req.segments, req.query);
    HttpResponse resp = client.send(req.method, url, &body, req.needs_auth, cancel);
    if (resp.status >= 300 && resp.status <= 399) throw redirect_error(resp.status);
    if (resp.status >= 200 && resp.status <= 299) return resp;
    return ApiFailure{resp.status, parse_answer(resp.body)};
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
    auto v = read_three(body, "leaseId");
    return LeaseCreated{std::string(v[0].view()), std::move(v[1]), std::string(v[2].view())};
}

RingLeaseCreated read_ring_lease_created(const SecretBytes& body) {
    auto v = read_three(body, "id");
    return RingLeaseCreated{std::string(v[0].view()), std::move(v[1]), std::string(v[2].view())};
}

LeaseCreated create_lease(const ApiClient& client, const LeaseCreateBody& body, const CancelToken& cancel) {
    auto r = post_lease(client, Endpoint::CreateLease, body.serialize(), cancel);
    if (auto* f = std::get_if<ApiFailure>(&r)) throw map_api_error(f->status, f->body);
    return read_lease_created(std::get<HttpResponse>(r).body);
}

std::variant<RingLeaseCreated, ApiFailure> create_ring_lease(const ApiClient& client, const RingLeaseCreateBody& body,
                                                             const CancelToken& cancel) {
    auto r = post_lease(client, Endpoint::CreateRingLease, body.serialize(), cancel);
    if (auto* f = std::get_if<ApiFailure>(&r)) return std::move(*f);
    return read_ring_lease_created(std::get<HttpResponse>(r).body);
}

}  // namespace qvl::api
