/*
 * Turns an endpoint into a request and builds the typed reads on top of that. A table gives each
 * endpoint its method, path pattern and flags; the pattern is split at its slashes and the
 * caller's identifiers fill the placeholders from left to right. The typed reads send the request,
 * let a refusal leave as an exception, and then read the answer into a record, where a mismatch
 * becomes the unexpected-response error. Nothing is kept between calls.
 */
#include "api/endpoints.hpp"

#include <string_view>

namespace qvl::api {

namespace {

// The path is a view, so it must point at text that outlives the row; the table uses string
// literals.
struct Row {
    Method method;
    std::string_view path;  // "{}" stands for one identifier segment
    bool token;
    bool mark_duplicates = false;
};

// The switch has no default, so a compiler that checks enum switches can point out an endpoint
// added without a row.
Row row(Endpoint e) {
    switch (e) {
        case Endpoint::DeviceCode: return {Method::Post, "cli/device", false};
        case Endpoint::DeviceToken: return {Method::Post, "cli/device/token", false};
        case Endpoint::CliToken: return {Method::Delete, "cli/token", true};
        case Endpoint::Meta: return {Method::Get, "cli/meta", false};
        case Endpoint::Whoami: return {Method::Get, "cli/whoami", true};
        case Endpoint::CreateLease: return {Method::Post, "cli/leases", true};
        case Endpoint::Lease: return {Method::Get, "cli/leases/{}", true};
        case Endpoint::RevokeLease: return {Method::Delete, "cli/leases/{}", true};
        case Endpoint::LeaseStatus: return {Method::Get, "cli/leases/{}/status", true, true};
        case Endpoint::CreateRingLease: return {Method::Post, "cli/ring-leases", true};
        case Endpoint::RingLease: return {Method::Get, "cli/ring-leases/{}", true};
        case Endpoint::RevokeRingLease: return {Method::Delete, "cli/ring-leases/{}", true};
        case Endpoint::RingLeaseStatus: return {Method::Get, "cli/ring-leases/{}/status", true, true};
        case Endpoint::CreateUnlockRequest: return {Method::Post, "cli/unlock-requests", true};
        case Endpoint::PollUnlockRequest: return {Method::Post, "cli/unlock-requests/{}/poll", true};
        case Endpoint::CancelUnlockRequest: return {Method::Delete, "cli/unlock-requests/{}", true};
        case Endpoint::Identity: return {Method::Get, "me/identity", true};
        case Endpoint::AccessRequests: return {Method::Get, "me/access-requests", true};
        case Endpoint::Teams: return {Method::Get, "teams", true, true};
        case Endpoint::TeamAssets: return {Method::Get, "teams/{}/posts", true};
        case Endpoint::Asset: return {Method::Get, "teams/{}/posts/{}", true};
        case Endpoint::AssetSecret: return {Method::Get, "teams/{}/posts/{}/secret", true, true};
        case Endpoint::NewAssetRecipients: return {Method::Get, "teams/{}/posts/recipients", true};
        case Endpoint::AssetRecipients: return {Method::Get, "teams/{}/posts/{}/recipients", true};
        case Endpoint::CreateAsset: return {Method::Post, "teams/{}/posts", true};
        case Endpoint::EditAsset: return {Method::Patch, "teams/{}/posts/{}", true};
        // The access-request paths go through "assets", while reading and editing an asset go
        // through "posts".
        case Endpoint::CreateAccessRequest: return {Method::Post, "teams/{}/assets/{}/access-requests", true, true};
        case Endpoint::VerifyDns:
            return {Method::Post, "teams/{}/assets/{}/access-requests/{}/verify-dns", true, true};
    }
    // Reached only with a value outside the enum; the empty path then gives a request without
    // segments.
    return {Method::Get, "", true};
}

}  // namespace

// AssetSecret with ids {"t1", "a9"} becomes GET with the segments teams, t1, posts, a9, secret,
// with the token and duplicate marking on. Identifiers beyond the number of placeholders are
// ignored. The query stays empty for the caller to fill.
ApiRequest endpoint_request(Endpoint e, const std::vector<std::string>& ids) {
    Row r = row(e);
    ApiRequest req;
    req.method = r.method;
    req.needs_auth = r.token;
    req.mark_duplicate_keys = r.mark_duplicates;
    std::size_t next = 0;
    std::string_view path = r.path;
    while (!path.empty()) {
        auto slash = path.find('/');
        // For the last part find gives npos, and substr then takes all that is left.
        std::string_view part = path.substr(0, slash);
        if (part == "{}") {
            // A missing identifier is an empty one: refused before anything is sent.
            req.segments.push_back(next < ids.size() ? ids[next] : std::string());
            ++next;
        } else {
            req.segments.emplace_back(part);
        }
        // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return req;
}

void call_endpoint(const ApiClient& client, Endpoint e, const std::vector<std::string>& ids,
                   const CancelToken& cancel) {
    (void)expect_success(api_request(client, endpoint_request(e, ids), cancel));
}

CliError unexpected_response_error(const std::string& description) {
    return CliError::general("Unexpected response from the server: " + description);
}

// The bytes arrive unparsed, so duplicate marking is decided by this call's default (off) and not
// by the endpoint's row. An empty body or one that is not JSON reaches the record's reader as
// null.
IdentityResponse read_identity_answer(const SecretBytes& body) {
    return read_or_unexpected(IdentityResponse::deserialize(parse_secure_answer(body)));
}

IdentityResponse get_identity(const ApiClient& client, const CancelToken& cancel) {
    // The answer holds wrapped identities: read by the program's own reader,
    // so no plain copy of them is left in released memory.
    return read_identity_answer(
        expect_success_bytes(api_exchange(client, endpoint_request(Endpoint::Identity), nullptr, cancel)));
}

// Two failures stay apart here: a refusal throws from expect_success, while a 2xx answer that does
// not fit the record throws from read_or_unexpected.
Whoami get_whoami(const ApiClient& client, const CancelToken& cancel) {
    json v = expect_success(api_request(client, endpoint_request(Endpoint::Whoami), cancel));
    return read_or_unexpected(Whoami::deserialize(v));
}

AccessRequestList get_access_requests(const ApiClient& client, const std::optional<std::string>& status,
                                      const CancelToken& cancel) {
    ApiRequest req = endpoint_request(Endpoint::AccessRequests);
    // No status means no query at all; a present but empty one still adds the pair.
    if (status) req.query.emplace_back("status", *status);
    json v = expect_success(api_request(client, req, cancel));
    return read_or_unexpected(AccessRequestList::deserialize(v));
}

// Without an asset id the path is teams/t1/posts/recipients, with "a9" it is
// teams/t1/posts/a9/recipients. Both answers are read as the same record.
Recipients get_recipients(const ApiClient& client, const std::string& teamId, const std::optional<std::string>& assetId,
                          const CancelToken& cancel) {
    ApiRequest req = assetId ? endpoint_request(Endpoint::AssetRecipients, {teamId, *assetId})
                             : endpoint_request(Endpoint::NewAssetRecipients, {teamId});
    json v = expect_success(api_request(client, req, cancel));
    return read_or_unexpected(Recipients::deserialize(v));
}

}  // namespace qvl::api
