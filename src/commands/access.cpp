/*
 * Creates access requests, lists the user's own and checks DNS records that prove access. The
 * entry point loads the session, builds one API client from it and visits the parsed command,
 * whose type selects the handler. Each handler passes the client to the assets calls and prints
 * the returned view as JSON or as clipped text. A DNS record that is not verified ends in an error
 * in both output modes.
 */
#include "commands/access.hpp"

#include <variant>

#include "assets/access_requests.hpp"
#include "assets/dns_verification.hpp"
#include "assets/listing.hpp"
#include "config/session.hpp"
#include "lease/untold.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

constexpr auto kAudience = assets::MessageAudience::Terminal;

// Text output passes view fields through here; the JSON branches print them uncut.
std::string clip(std::string_view s) { return clip_text(s, kClipDefault); }

// The id stands in only when the name is absent; a name that is present but empty is printed as
// empty.
std::string asset_label(const assets::AccessRequestView& v) { return clip(v.assetName.value_or(v.assetId)); }

void run_sub(const cli::AccessCommand::Request& args, const api::ApiClient& client, bool json) {
    const assets::ResolvedAsset resolved = assets::resolve_asset_reference(client, args.reference);
    const std::string type = assets::parse_request_type(args.request_type);
    telling_untold_warnings([&](UntoldWarnings& untold) {
        const assets::AccessRequestView v = assets::send_access_request(
            client, resolved, type, args.domain, args.business_hours, kAudience, CancelToken::none(), &untold);
        if (json) return print_json(v.to_pretty_json());
        print_out_line(std::string(v.reused ? "Existing" : "Created") + " access request " + clip(v.id) + " for " +
                       asset_label(v) + " (" + clip(v.requestType) + ").");
        print_out_line(clip(v.instructions));
    });
}

void run_sub(const cli::AccessCommand::List& args, const api::ApiClient& client, bool json) {
    const auto views = assets::list_access_requests_for_user(client, args.status, kAudience);
    if (json) {
        // Starting from an array makes an empty result print as [] and not as null.
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (const auto& v : views) arr.push_back(v.to_pretty_json());
        return print_json(arr);
    }
    if (views.empty()) return print_out_line("No access requests.");
    for (const auto& v : views)
        print_out_line(clip(v.id) + "  " + asset_label(v) + "  " + clip(v.requestType) + "  " + clip(v.status) +
                       "  " + clip(v.instructions));
}

void run_sub(const cli::AccessCommand::VerifyDns& args, const api::ApiClient& client, bool json) {
    const assets::DnsVerificationView v = assets::verify_access_dns(
        client, {assets::DnsVerifyTarget::Kind::Reference, args.reference}, kAudience);
    if (json) {
        if (v.verified) return print_json(v.to_pretty_json());
        // In JSON mode nothing is printed here: the whole view travels as the error's details, so
        // a script still gets the record data.
        throw CliError(ErrorKind::Access, "dns_unverified", v.message).with_details(v.to_json());
    }
    print_out_line(clip(v.message));
    if (v.verified) return;
    // Joins the records with commas: "a" and "b" give "a, b", while an empty list is shown as
    // "none". These lines must come before the throw.
    std::string found;
    for (const auto& f : v.foundRecords) found += (found.empty() ? "" : ", ") + clip(f);
    print_out_line("Expected TXT " + clip(v.recordName.value_or("?")) + " = " + clip(v.expectedRecord.value_or("?")) +
                   " (found: " + (v.foundRecords.empty() ? std::string("none") : found) + ")");
    throw CliError(ErrorKind::Access, "dns_unverified", "The DNS record was not found yet.");
}

}  // namespace

void run_access_command(const cli::AccessCommand& args, const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    std::visit([&](const auto& sub) { run_sub(sub, client, json); }, args.command);
}

}  // namespace qvl
