/*
 * Turns requests for access to an asset into calls to the service, and the service's records into
 * views that carry a sentence on what to do next. The views all take shape in
 * access_request_instructions, which copies the record's fields and has next_step write the
 * sentence; a pending request found on an asset is first recast as a full record by
 * access_request_view. Creating goes from local checks on the asset already at hand, through the
 * body and the exchange, to a decoded answer, with a detour to a fresh read when the service
 * reports a conflict. Nothing is kept between calls, so listings and assets come in as arguments
 * or are fetched anew.
 */
#include "assets/access_requests.hpp"

#include "api/endpoints.hpp"
#include "text/output.hpp"
#include "vault/content.hpp"

namespace qvl::assets {

namespace {

// asset_view.cpp spells the same prefix out in successor_steps; change both together, or the two
// outputs name different records. A domain of example.com gives _quorvelia.example.com.
constexpr const char* kDnsTxtPrefix = "_quorvelia.";

// J() is JSON null. A string that is present but empty stays "", so readers can tell it from an
// absent one. J cannot be deduced from the argument and has to be named at each call.
template <class J>
J or_null(const std::optional<std::string>& s) {
    return s ? J(*s) : J();
}

// One body serves both JSON types: ordered_json keeps the order of these assignments, while json
// sorts its keys. Keep the lines in the order of the struct's fields, since the pretty form
// promises that order.
template <class J>
J view_json(const AccessRequestView& v) {
    J o = J::object();
    o["id"] = v.id;
    o["assetId"] = v.assetId;
    o["assetName"] = or_null<J>(v.assetName);
    o["requestType"] = v.requestType;
    o["status"] = v.status;
    o["reused"] = v.reused;
    o["autoApprovesAt"] = or_null<J>(v.autoApprovesAt);
    o["dnsTxtName"] = or_null<J>(v.dnsTxtName);
    o["dnsTxtValue"] = or_null<J>(v.dnsTxtValue);
    o["approverUrl"] = or_null<J>(v.approverUrl);
    o["instructions"] = v.instructions;
    return o;
}

// The status is tested before the type, so a decided request gets only its status, as in "Request
// status: denied.", whatever its type. A type that is neither DNS nor time delay falls through to
// the approval sentence, including one this program does not know.
std::string next_step(MessageAudience audience, const api::AccessRequest& r,
                      const std::optional<std::string>& approverUrl) {
    if (r.status != "pending") return "Request status: " + r.status + ".";
    if (r.requestType == kDnsRequest)
        return "Publish a TXT record named " + std::string(kDnsTxtPrefix) + r.dnsDomain.value_or("<domain>") +
               " with value " + r.dnsRecord.value_or("<value>") + ", then " +
               (is_agent(audience) ? "call verify_dns" : "run `qvl access verify-dns`") + ".";
    // The time is inserted as the service wrote it, with no parsing or change of zone.
    if (r.requestType == kTimeDelayRequest)
        return "Auto-approves at " + r.delayExpiresAt.value_or("the end of the delay") +
               " unless a Custodian or Gatekeeper denies it. Check again after that time.";
    return "A Custodian or another Successor must approve it in the web app" +
           (approverUrl ? ": " + *approverUrl : std::string()) + ".";
}

AccessRequestCreated read_created(const api::json& v) {
    using C = AccessRequestCreated;
    return api::read_record<C>(v, {"AccessRequestCreated", true, true},
                               {{"accessRequest", true,
                                 [](C& c, const api::json& x) {
                                     // The nested record reports failure as a value, so its error
                                     // is passed on through fail_message before take() asks for
                                     // the result.
                                     auto r = api::AccessRequest::deserialize(x);
                                     if (!r) api::fail_message(r.error());
                                     c.accessRequest = r.take();
                                 }},
                                {"message", false, [](C& c, const api::json& x) { c.message = api::wire_opt_string(x); }}});
}

// The id and name come from `asset`, the pending request from `current`; after a conflict these
// are the older listing and the fresh read. `current` must have both viewer access and a pending
// request, because they are dereferenced without a test; callers check first.
AccessRequestView reused_pending(MessageAudience audience, const Asset& asset, const api::Asset& current,
                                 const std::string& link) {
    return access_request_view(audience, asset.id, asset.name, *current.viewerAccess->pendingRequest, link);
}

bool has_pending(const api::Asset& a) { return a.viewerAccess && a.viewerAccess->pendingRequest; }

std::string made_before_shortage(MessageAudience audience) {
    return std::string("The access request was made on the server before memory ran out; see it with ") +
           (is_agent(audience) ? "list_access_requests" : "`qvl access list`") + " before requesting again.";
}

}  // namespace

nlohmann::json AccessRequestView::to_json() const { return view_json<nlohmann::json>(*this); }
nlohmann::ordered_json AccessRequestView::to_pretty_json() const { return view_json<nlohmann::ordered_json>(*this); }

api::Parsed<AccessRequestCreated> AccessRequestCreated::deserialize(const api::json& v) {
    return api::read_wire([&] { return read_created(v); });
}

// " Time-Delay " is trimmed, lowered and has its dash replaced, giving "time_delay". Only A to Z
// are lowered, so the result does not depend on the locale. Empty text matches no name and ends in
// the usage error, which quotes the text as it was typed.
std::string parse_request_type(std::string_view text) {
    std::string t(trim_white_space(text));
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    if (t == "standard") return kStandardRequest;
    // "timedelay" and "delay" are accepted as short forms, but the value returned is the service's
    // own name, which later comparisons rely on.
    if (t == "time_delay" || t == "timedelay" || t == "delay") return kTimeDelayRequest;
    if (t == "dns_verification" || t == "dns") return kDnsRequest;
    throw CliError::usage("Unknown access request type " + vault::quoted_text(text) +
                          "; use standard, time-delay or dns");
}

// Expects a type name as parse_request_type returns it, since the comparisons are exact. A missing
// domain becomes an empty dnsDomain here; send_access_request refuses a blank one before it gets
// this far.
nlohmann::ordered_json access_request_body(const std::string& requestType, const std::optional<std::string>& domain,
                                           bool businessHoursOnly) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["requestType"] = requestType;
    if (requestType == kTimeDelayRequest) body["businessHoursOnly"] = businessHoursOnly;
    if (requestType == kDnsRequest) body["dnsDomain"] = std::string(trim_white_space(domain.value_or("")));
    return body;
}

std::string approver_url(const api::ApiClient& client, const api::Team& team, const std::string& assetId) {
    return asset_web_url(client.origin(), team, assetId);
}

AccessRequestView send_access_request(const api::ApiClient& client, const ResolvedAsset& resolved,
                                      const std::string& requestType, const std::optional<std::string>& domain,
                                      bool businessHoursOnly, MessageAudience audience, const CancelToken& cancel,
                                      UntoldWarnings* untold) {
    const Asset& asset = resolved.asset;
    const std::string link = approver_url(client, resolved.team, asset.id);
    // Without viewer access in the listing none of these checks can be made, and the decision is
    // left to the service. The pending request is looked at before the role, so it is returned
    // whatever the role says.
    if (const auto& va = asset.viewerAccess) {
        if (va->canView) throw CliError::usage("You can already view this asset; no access request is needed.");
        if (va->pendingRequest) return reused_pending(audience, asset, asset, link);
        if (va->role != "successor")
            throw CliError(ErrorKind::Access, "not_successor",
                           "Only Successors can request access. Ask the asset's Custodian to add you as a "
                           "Successor in the web app.")
                .with_hint(link);
    }
    // This comes after the pending request is returned, so a repeated DNS request needs no domain.
    // A domain of white space alone counts as missing.
    if (requestType == kDnsRequest && trim_white_space(domain.value_or("")).empty())
        throw CliError::usage("DNS verification requests need --domain");

    const SecretBytes body = api::to_compact_json(access_request_body(requestType, domain, businessHoursOnly));
    const api::ApiRequest request =
        api::endpoint_request(api::Endpoint::CreateAccessRequest, {resolved.team.id, asset.id});
    // The warning is built and added before sending, because doing so takes memory that may be
    // gone once the answer is in. It is added as not standing, and stays so if the exchange
    // throws. The 0 is a filler that is read only when `untold` is set.
    const std::size_t made = untold ? untold->add(made_before_shortage(audience), false) : 0;
    // Declared outside the try so that decoding happens after it: an error in reading the answer
    // must not be taken for a conflict.
    SecretBytes answered;
    try {
        answered = api::expect_success_bytes(api::api_exchange(client, request, &body, cancel));
    } catch (const CliError& e) {
        if (e.exit_code() != 6) throw;
        // Someone (or an earlier run) created one meanwhile: show that one.
        const api::Asset current = fetch_asset(client, resolved.team.id, asset.id, cancel);
        // Rethrows the service's own error when the fresh read shows nothing pending. If the fresh
        // read itself fails, its error reaches the caller instead.
        if (!has_pending(current)) throw;
        return reused_pending(audience, asset, current, link);
    }
    // By now the request exists on the server, so the warning must stand before decoding, which
    // can still fail.
    if (untold) untold->stand(made, true);
    api::json answer = api::parse_answer(answered, request.mark_duplicate_keys);
    // A decoding failure is held in `created`, so the parsed strings are wiped in either case
    // before read_or_unexpected deals with the outcome.
    auto created = AccessRequestCreated::deserialize(answer);
    api::wipe_json_strings(answer);
    return access_request_instructions(audience, api::read_or_unexpected(std::move(created)).accessRequest,
                                       asset.name, link, false);
}

std::optional<ResolvedAsset> find_asset_with_id(const std::vector<TeamAssets>& listings, std::string_view assetId) {
    for (const auto& l : listings)
        for (const auto& a : l.assets)
            if (a.id == assetId) return ResolvedAsset::from_listing(l, a);
    return std::nullopt;
}

std::vector<AccessRequestView> list_access_requests_for_user(const api::ApiClient& client,
                                                             const std::optional<std::string>& status,
                                                             MessageAudience audience, const CancelToken& cancel) {
    // Fetched outside the try: without the requests there is nothing to show, so a failure here
    // ends the call.
    const api::AccessRequestList list = api::get_access_requests(client, status, cancel);
    std::vector<TeamAssets> listings;
    try {
        listings = fetch_all_assets(client, std::nullopt, cancel);
    } catch (const CliError& e) {
        // Names and links are extras: the requests are still worth listing,
        // but not with less than they say for want of memory.
        if (e.for_lack_of_memory()) throw;
        listings.clear();
    }
    std::vector<AccessRequestView> out;
    out.reserve(list.requests.size());
    for (const auto& r : list.requests) {
        std::optional<std::string> name, link;
        if (auto found = find_asset_with_id(listings, r.assetId)) {
            name = found->asset.name;
            link = approver_url(client, found->team, found->asset.id);
        }
        // `reused` is false because these are listed, not handed back in place of a new request.
        // Name and link are set together or both left null.
        out.push_back(access_request_instructions(audience, r, name, link, false));
    }
    return out;
}

// No status filter is sent, so the search is not limited to pending requests. Two failures are
// kept apart: an unknown id throws the caller's `notFound`, while a known request whose asset is
// not in `listings` throws an error of its own, as the team id can be had only from there.
AccessRequestRef fetch_access_request(const api::ApiClient& client, const std::vector<TeamAssets>& listings,
                                      const std::string& requestId, const CliError& notFound,
                                      const CancelToken& cancel) {
    const api::AccessRequestList list = api::get_access_requests(client, std::nullopt, cancel);
    for (const auto& r : list.requests) {
        if (r.id != requestId) continue;
        auto found = find_asset_with_id(listings, r.assetId);
        if (!found) throw CliError::general("The request's asset is not in a team this token can access.");
        return {found->team.id, r.assetId, r.id};
    }
    throw notFound;
}

CliError not_found_error(std::string_view what, std::string_view value) {
    return CliError(ErrorKind::General, "not_found",
                    "No " + std::string(what) + " matches " + vault::quoted_text(value) +
                        ". Use search_assets or list_access_requests to find ids.");
}

AccessRequestView access_request_view(MessageAudience audience, const std::string& assetId,
                                      const std::string& assetName, const api::PendingRequest& pending,
                                      const std::string& approverUrl) {
    api::AccessRequest r;
    r.id = pending.id;
    r.assetId = assetId;
    // next_step gives real guidance only for "pending", so a missing status has to be filled in;
    // left empty, it would yield "Request status: .".
    r.status = pending.status.value_or("pending");
    r.requestType = pending.requestType;
    r.delayExpiresAt = pending.delayExpiresAt;
    r.dnsRecord = pending.dnsRecord;
    r.dnsDomain = pending.dnsDomain;
    return access_request_instructions(audience, r, assetName, approverUrl, true);
}

AccessRequestView access_request_instructions(MessageAudience audience, const api::AccessRequest& request,
                                              const std::optional<std::string>& assetName,
                                              const std::optional<std::string>& approverUrl, bool reused) {
    AccessRequestView v;
    v.id = request.id;
    v.assetId = request.assetId;
    v.assetName = assetName;
    v.requestType = request.requestType;
    v.status = request.status;
    v.reused = reused;
    v.autoApprovesAt = request.delayExpiresAt;
    // Without a domain the name stays null, though the sentence in `instructions` shows
    // "<domain>"; programs reading the field never receive the placeholder.
    if (request.dnsDomain) v.dnsTxtName = kDnsTxtPrefix + *request.dnsDomain;
    v.dnsTxtValue = request.dnsRecord;
    v.approverUrl = approverUrl;
    v.instructions = next_step(audience, request, approverUrl);
    return v;
}

}  // namespace qvl::assets
