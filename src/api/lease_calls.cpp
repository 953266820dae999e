#include "api/lease_calls.hpp"

#include <algorithm>

#include "api/endpoints.hpp"
#include "api/json_scan.hpp"
#include "error/api_error.hpp"

namespace qvl::api {

namespace {

using ojson = nlohmann::ordered_json;

std::string_view text_of(const SecretBytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The strings of a lease answer, in declaration order.
std::vector<SecretString> read_string_record(const SecretBytes& body, std::initializer_list<std::string_view> keys) {
    try {
        return scan_string_record(text_of(body), keys);
    } catch (const WireError&) {
        // The reader's text may quote the answer, which holds the share.
        throw lease_answer_error();
    }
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
    auto v = read_string_record(body, {"leaseId", "share", "expiresAt"});
    return LeaseCreated{std::string(v[0].view()), std::move(v[1]), std::string(v[2].view())};
}

RingLeaseCreated read_ring_lease_created(const SecretBytes& body) {
    auto v = read_string_record(body, {"id", "share", "expiresAt"});
    return RingLeaseCreated{std::string(v[0].view()), std::move(v[1]), std::string(v[2].view())};
}

LeaseShare read_lease_share(const SecretBytes& body) {
    auto v = read_string_record(body, {"share", "expiresAt", "identityId"});
    return LeaseShare{std::move(v[0]), std::string(v[1].view()), std::string(v[2].view())};
}

RingLeaseShare read_ring_lease_share(const SecretBytes& body) {
    JsonScanner sc(text_of(body));
    RingLeaseShare r;
    auto text = [&] { return std::string(sc.read_string().view()); };
    try {
        if (sc.peek() == '[') {
            sc.expect('[');
            r.share = sc.read_string();
            sc.expect(',');
            r.id = text();
            sc.expect(',');
            r.teamId = text();
            sc.expect(',');
            r.keyringId = text();
            sc.expect(',');
            r.generationIds = sc.read_string_array();
            sc.expect(',');
            r.expiresAt = text();
            sc.expect(']');
        } else {
            constexpr std::string_view kKeys[] = {"share", "id", "teamId", "keyringId", "generationIds", "expiresAt"};
            bool seen[6] = {};
            sc.expect('{');
            if (!sc.consume('}')) {
                do {
                    if (sc.peek() != '"') fail_message("expected a key");
                    SecretString key = sc.read_string();
                    sc.expect(':');
                    auto at = std::find(std::begin(kKeys), std::end(kKeys), key.view()) - std::begin(kKeys);
                    if (at == 6) {
                        sc.skip_value();
                        continue;
                    }
                    if (seen[at]) fail_duplicate_field(key.view());
                    seen[at] = true;
                    switch (at) {
                        case 0: r.share = sc.read_string(); break;
                        case 1: r.id = text(); break;
                        case 2: r.teamId = text(); break;
                        case 3: r.keyringId = text(); break;
                        case 4: r.generationIds = sc.read_string_array(); break;
                        default: r.expiresAt = text(); break;
                    }
                } while (sc.consume(','));
                sc.expect('}');
            }
            if (!std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; })) {
                fail_message("missing field");
            }
        }
        if (!sc.at_end()) fail_message("trailing characters");
    } catch (const WireError&) {
        throw lease_answer_error();
    }
    return r;
}

LeaseCreated create_lease(const ApiClient& client, const LeaseCreateBody& body, const CancelToken& cancel) {
    const SecretBytes bytes = body.serialize();
    return read_lease_created(
        expect_success_bytes(api_exchange(client, endpoint_request(Endpoint::CreateLease), &bytes, cancel)));
}

std::variant<RingLeaseCreated, ApiFailure> create_ring_lease(const ApiClient& client, const RingLeaseCreateBody& body,
                                                             const CancelToken& cancel) {
    const SecretBytes bytes = body.serialize();
    auto r = api_exchange(client, endpoint_request(Endpoint::CreateRingLease), &bytes, cancel);
    if (auto* f = std::get_if<ApiFailure>(&r)) return std::move(*f);
    return read_ring_lease_created(std::get<HttpResponse>(r).body);
}

}  // namespace qvl::api
