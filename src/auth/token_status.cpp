/*
 * Builds the sign-in and unlock report that the status commands show. check_token_status collects
 * local facts first, then asks the service for its metadata and for the token's owner, and each
 * failing step leaves its fields unset while the report goes on. The metadata answer feeds the
 * version comparison that decides whether an upgrade is required. Shortages of memory or
 * descriptors are kept apart in the report, because they say nothing about the token.
 */
#include "auth/token_status.hpp"

#include <cerrno>

#include <charconv>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "api/wire.hpp"
#include "config/session.hpp"
#include "error/api_error.hpp"
#include "error/error.hpp"
#include "exports/wipe.hpp"

namespace qvl {

namespace {

// Holds just the parts of the answer that the report uses.
struct Meta {
    std::uint32_t apiVersion = 0;
    std::string minCliVersion;
};

api::Parsed<Meta> read_meta(const nlohmann::json& v) {
    using J = nlohmann::json;
    return api::read_wire([&] {
        return api::read_record<Meta>(v, {"Meta"},
                                      {{"apiVersion", true, [](Meta& m, const J& x) { m.apiVersion = api::wire_u32(x); }},
                                       {"minCliVersion", true,
                                        [](Meta& m, const J& x) { m.minCliVersion = api::wire_string(x); }},
                                       {"limits", true, [](Meta&, const J& x) {
                                            // The limits are checked but not kept. Malformed ones
                                            // fail the whole record, so the versions beside them
                                            // go unreported too.
                                            auto limits = api::MetaLimits::deserialize(x);
                                            if (!limits) api::fail_message(limits.error());
                                        }}});
    });
}

// Yields one to three numbers, splitting at '.', '-' and '+'. "1.12.3-beta" gives 1, 12, 3 and
// stops there; "1.4-rc" gives 1, 4, 0; an empty string gives a single 0.
std::vector<std::uint64_t> version_numbers(std::string_view v) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (out.size() < 3) {
        std::size_t end = v.find_first_of(".-+", start);
        std::string_view piece = v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // A piece must be digits throughout. An empty, mixed or overflowing one such as "3x"
        // counts as 0 instead of failing the comparison.
        if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size()) n = 0;
        out.push_back(n);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

bool version_older_than(std::string_view a, std::string_view b) {
    auto x = version_numbers(a);
    auto y = version_numbers(b);
    // Numbers are compared, not text: "1.9.3" is older than "1.10.0" because 9 is less than 10.
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] != y[i]) return x[i] < y[i];
    }
    // With equal leading numbers the shorter version is the older one: "1.4" is older than
    // "1.4.0". Text after the third number plays no part, so "1.4.0-beta" and "1.4.0" are equal.
    return x.size() < y.size();
}

StatusReport check_token_status(const SessionContext& session, const CancelToken& cancel) {
    // Exports of ended leases go before anything is reported.
    exports::reconcile_exports(session.configDir);
    StatusReport r;
    r.cliVersion = api::kCliVersion;
    r.profile = session.profileName;
    r.lease = personal_lease_status(session);
    r.ringLeases = ring_lease_statuses(session);
    // A stored login whose token cannot be read is reported as invalid without a request;
    // `loggedIn` stays false.
    if (!session.profile && session.unreadable) {
        r.server = session.unreadable->server;
        r.tokenSource = "config";
        r.tokenValid = false;
        r.tokenError = "the stored token cannot be read: " + *session.unreadable->tokenUnreadable;
        r.tokenErrorCode = "token_unreadable";
        return r;
    }
    // Without a login the report ends with the lease facts gathered above.
    if (!session.profile) return r;
    const Profile& profile = *session.profile;
    r.loggedIn = true;
    r.server = profile.server;
    r.tokenSource = session.fromEnv ? "QVL_TOKEN" : "config";

    std::optional<api::ApiClient> client;
    // The first request that memory or descriptors ran short for.
    auto note_shortage = [&r](const CliError& e) {
        if (e.for_lack_of_resources() && !r.shortage) r.shortage = e;
    };
    try {
        client = api::ApiClient::create(profile.server, profile.token.view());
    } catch (const CliError& e) {
        // `tokenValid` stays unset here, meaning unknown, since the service was not asked.
        note_shortage(e);
        return r;
    }
    try {
        auto answer = api::api_request(*client, api::endpoint_request(api::Endpoint::Meta), cancel);
        // An answer that is not JSON, or does not parse as metadata, leaves the versions unset and
        // `upgradeRequired` false.
        if (auto* value = std::get_if<nlohmann::json>(&answer)) {
            if (auto meta = read_meta(*value)) {
                r.apiVersion = meta->apiVersion;
                r.minCliVersion = meta->minCliVersion;
                r.upgradeRequired = version_older_than(r.cliVersion, meta->minCliVersion);
            }
        }
    } catch (const CliError& e) {
        // An older or unreachable service: the whoami check still runs.
        note_shortage(e);
    }
    try {
        api::Whoami who = api::get_whoami(*client, cancel);
        r.tokenValid = true;
        // A user without a name gets a JSON null, so the key is present either way.
        r.user = nlohmann::json{{"id", who.user.id},
                                {"email", who.user.email},
                                {"name", who.user.name ? nlohmann::json(*who.user.name) : nlohmann::json()}};
        r.token = nlohmann::json{{"id", who.token.id},
                                 {"name", who.token.name},
                                 {"scope", who.token.scope},
                                 {"teamIds", who.token.teamIds},
                                 {"expiresAt", who.token.expiresAt}};
    } catch (const CliError& e) {
        // Only a 401 proves the token invalid. After a timeout or a server error `tokenValid`
        // stays unset, and the message and code tell why.
        if (e.status == 401) r.tokenValid = false;
        r.tokenError = e.message;
        r.tokenErrorCode = e.code;
        note_shortage(e);
    }
    return r;
}

}  // namespace qvl
