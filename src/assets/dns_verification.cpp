/*
 * Finds the access request that a target means, asks the service to check its DNS record and
 * shapes the answer for output. verify_access_dns drives the whole path: it lists the assets,
 * find_target reduces the target to team, asset and request ids, and those three ids address the
 * check. The answer is parsed into VerifyDnsResult and then combined with the ids into a
 * DnsVerificationView. Messages that tell the caller what to do next depend on the audience.
 */
#include "assets/dns_verification.hpp"

#include "api/endpoints.hpp"

namespace qvl::assets {

namespace {

template <class J>
J or_null(const std::optional<std::string>& s) {
    // A default-constructed J is JSON null, so an absent value keeps its key in the output.
    return s ? J(*s) : J();
}

// Serves both output forms. nlohmann::json sorts its keys, but ordered_json keeps insertion order,
// so the order of these assignments is the order people see in the pretty form.
template <class J>
J dns_view_json(const DnsVerificationView& v) {
    J o = J::object();
    o["requestId"] = v.requestId;
    o["assetId"] = v.assetId;
    o["verified"] = v.verified;
    o["message"] = v.message;
    o["recordName"] = or_null<J>(v.recordName);
    o["expectedRecord"] = or_null<J>(v.expectedRecord);
    o["foundRecords"] = v.foundRecords;
    return o;
}

VerifyDnsResult read_result(const api::json& v) {
    using R = VerifyDnsResult;
    using J = api::json;
    return api::read_record<R>(v, {"VerifyDnsResult", true, true},
                               {{"success", true, [](R& r, const J& x) { r.success = api::wire_bool(x); }},
                                {"error", false, [](R& r, const J& x) { r.error = api::wire_opt_string(x); }},
                                {"expectedRecord", false, [](R& r, const J& x) { r.expectedRecord = api::wire_opt_string(x); }},
                                {"recordName", false, [](R& r, const J& x) { r.recordName = api::wire_opt_string(x); }},
                                {"foundRecords", false,
                                 [](R& r, const J& x) {
                                     // A null is skipped here, which leaves the vector at its
                                     // empty default.
                                     if (!x.is_null()) r.foundRecords = api::wire_string_list(x);
                                 }},
                                {"message", false, [](R& r, const J& x) { r.message = api::wire_opt_string(x); }}});
}

AccessRequestRef find_by_reference(const api::ApiClient& client, const std::vector<TeamAssets>& listings,
                                   const std::string& text, MessageAudience audience, const CancelToken& cancel) {
    // Declared outside the try block so that the lookup of the pending request runs after it. An
    // error from that lookup, such as an asset without a pending request, must reach the caller
    // and not be taken for a failed match.
    std::optional<ResolvedAsset> matched;
    try {
        matched = match_asset_reference(listings, text);
    } catch (const CliError& e) {
        // Not an asset: perhaps a request id, exactly as typed.
        return fetch_access_request(client, listings, text, e, cancel);
    }
    return find_pending_dns_request(client, *matched, audience, cancel);
}

AccessRequestRef find_target(const api::ApiClient& client, const std::vector<TeamAssets>& listings,
                             const DnsVerifyTarget& target, MessageAudience audience, const CancelToken& cancel) {
    switch (target.kind) {
        case DnsVerifyTarget::Kind::Reference:
            return find_by_reference(client, listings, target.value, audience, cancel);
        case DnsVerifyTarget::Kind::AssetId:
            // An agent's asset id is compared with the listings as an id; unlike a typed
            // reference, it is never tried as a name or as a request id.
            if (auto found = find_asset_with_id(listings, target.value))
                return find_pending_dns_request(client, *found, audience, cancel);
            throw not_found_error("asset id", target.value);
        case DnsVerifyTarget::Kind::RequestId:
            return fetch_access_request(client, listings, target.value,
                                        not_found_error("access request id", target.value), cancel);
    }
    // Keeps the function from running off its end if kind holds a value outside the enumerators.
    throw CliError::general("Unknown DNS verification target.");
}

}  // namespace

api::Parsed<VerifyDnsResult> VerifyDnsResult::deserialize(const api::json& v) {
    return api::read_wire([&] { return read_result(v); });
}

DnsVerificationView DnsVerificationView::from_result(const AccessRequestRef& ref, const VerifyDnsResult& result) {
    DnsVerificationView v;
    v.requestId = ref.requestId;
    v.assetId = ref.assetId;
    v.verified = result.success;
    // Prefers the service's message, then its error, then a fixed text chosen by success. With no
    // message and an error "no TXT record", the view shows "no TXT record". The test is for
    // presence, so an empty message still wins over the error.
    v.message = result.message ? *result.message
                : result.error ? *result.error
                               : std::string(result.success ? "DNS verified" : "DNS record not found yet");
    v.recordName = result.recordName;
    v.expectedRecord = result.expectedRecord;
    v.foundRecords = result.foundRecords;
    return v;
}

nlohmann::json DnsVerificationView::to_json() const { return dns_view_json<nlohmann::json>(*this); }
nlohmann::ordered_json DnsVerificationView::to_pretty_json() const {
    return dns_view_json<nlohmann::ordered_json>(*this);
}

AccessRequestRef find_pending_dns_request(const api::ApiClient& client, const ResolvedAsset& resolved,
                                          MessageAudience audience, const CancelToken& cancel) {
    // Reads the asset anew instead of using the copy in resolved, because a request may have been
    // created or settled since that copy was fetched.
    const Asset current = fetch_asset(client, resolved.team.id, resolved.asset.id, cancel);
    // A pending request of another type counts as none, since a DNS check would not apply to it.
    // Both optionals are tested before they are dereferenced.
    if (current.viewerAccess && current.viewerAccess->pendingRequest &&
        current.viewerAccess->pendingRequest->requestType == kDnsRequest)
        return {resolved.team.id, resolved.asset.id, current.viewerAccess->pendingRequest->id};
    throw CliError::usage(
        is_agent(audience)
            ? "This asset has no pending DNS verification request. Create one with request_access (type "
              "dns_verification, with a domain)."
            : "This asset has no pending DNS verification request. Create one with `qvl access request <asset> "
              "--type dns --domain <domain>`.");
}

DnsVerificationView verify_access_dns(const api::ApiClient& client, const DnsVerifyTarget& target,
                                      MessageAudience audience, const CancelToken& cancel) {
    // No team filter is given, so the target may belong to any team of the token.
    const std::vector<TeamAssets> listings = fetch_all_assets(client, std::nullopt, cancel);
    const AccessRequestRef ref = find_target(client, listings, target, audience, cancel);
    api::json answer = api::expect_success(api::api_request_json(
        client, api::endpoint_request(api::Endpoint::VerifyDns, {ref.teamId, ref.assetId, ref.requestId}),
        api::json::object(), cancel));
    // An answer with success false is not thrown as an error: it comes back as a view with
    // verified false. The ids in the view come from ref and not from the answer.
    return DnsVerificationView::from_result(ref, api::read_or_unexpected(VerifyDnsResult::deserialize(answer)));
}

}  // namespace qvl::assets
