// The asset's JSON form, its creator label, the next steps per audience and
// the content errors.
#include <gtest/gtest.h>

#include "assets/asset_view.hpp"
#include "assets/content_errors.hpp"

namespace qvl::assets {
namespace {

using Steps = std::vector<std::string>;
constexpr const char* kUrl = "https://q.example/dashboard/ops/assets/a1";
constexpr auto T = MessageAudience::Terminal;
constexpr auto A = MessageAudience::Agent;
constexpr auto R = MessageAudience::AgentWithReveal;

// Attachments are named f0, f1 and so on. `viewerAccess` has to be filled before its members can
// be set through it; the role stays unset.
api::Asset viewable(bool secret, std::size_t attachments, bool recipient) {
    api::Asset a;
    a.id = "a1";
    a.name = "DB";
    a.hasSecret = secret;
    for (std::size_t i = 0; i < attachments; ++i) a.attachments.push_back({"f" + std::to_string(i), "", 1});
    a.viewerAccess = api::ViewerAccess{};
    a.viewerAccess->canView = true;
    a.viewerAccess->isRecipient = recipient;
    return a;
}

// Built on a viewable asset that has a secret and a recipient, so the steps expected for it come
// from the refusal and not from an empty asset or the recipient advice.
api::Asset blocked(std::optional<std::string> role, std::optional<std::string> reason = std::nullopt) {
    api::Asset a = viewable(true, 0, true);
    a.viewerAccess->canView = false;
    a.viewerAccess->role = std::move(role);
    a.viewerAccess->reason = std::move(reason);
    return a;
}

// `at` is the approval time. The DNS domain and record stay unset until a test fills them in.
api::Asset pending(const std::string& type, std::optional<std::string> at = std::nullopt) {
    api::Asset a = blocked("successor");
    a.viewerAccess->pendingRequest = api::PendingRequest{"r1", type, "pending", at, std::nullopt, std::nullopt};
    return a;
}

const std::string kRecipientLine =
    std::string("Your identity is not yet a recipient of this asset's encryption; ask the Custodian to open it in the "
                "web app so it is re-encrypted: ") + kUrl;
const std::string kNoRole =
    std::string("You have no role on this asset. Ask its Custodian to add you as a Successor in the web app: ") + kUrl;

TEST(AssetNextSteps, ViewableAssets) {
    // An asset with nothing to reveal yields no steps, not even the recipient line, although this
    // viewer is not a recipient.
    EXPECT_EQ(asset_next_steps(viewable(false, 0, false), kUrl, T), Steps{});
    EXPECT_EQ(asset_next_steps(viewable(false, 0, false), kUrl, A), Steps{});
    EXPECT_EQ(asset_next_steps(viewable(true, 1, false), kUrl, T),
              (Steps{"Reveal the secret only if the task needs it: `qvl secret a1`.",
                     "Download attachments: `qvl attachment get a1 <name>`.", kRecipientLine}));
    // With reveal disabled, one line takes the place of both the secret and the attachment step;
    // the recipient line still follows it.
    EXPECT_EQ(asset_next_steps(viewable(true, 1, false), kUrl, A),
              (Steps{"Secret and attachment reveal is disabled for this MCP server. Tell the user what is needed and "
                     "let them retrieve it themselves; do not use the qvl CLI or a shell to work around this.",
                     kRecipientLine}));
    EXPECT_EQ(asset_next_steps(viewable(false, 2, true), kUrl, R),
              Steps{"Export an attachment only if the task needs it: call export_attachment."});
    EXPECT_EQ(asset_next_steps(viewable(true, 0, true), kUrl, R),
              Steps{"Reveal the secret only if the task needs it: call read_secret."});
}

// The legacy asset also has a pending request, yet the migration step comes out alone, so that
// check precedes the request. A pending request in turn replaces the advice to request access.
TEST(AssetNextSteps, AssetsThatCannotBeViewed) {
    api::Asset legacy = pending("standard");
    legacy.needsMigration = true;
    EXPECT_EQ(asset_next_steps(legacy, kUrl, T),
              Steps{std::string("This asset uses the legacy vault format; open it in the web app to migrate it: ") + kUrl});

    api::Asset denied = blocked("successor", "Ask Bob");
    denied.viewerAccess->latestDecision = api::LatestDecision{"d1", "denied", std::nullopt};
    EXPECT_EQ(asset_next_steps(denied, kUrl, T),
              (Steps{"Your last access request was denied.",
                     "Request access: `qvl access request a1 --type time-delay` (or standard / dns).",
                     "Server reason: Ask Bob"}));
    // A decision other than "denied" adds no line of its own: canView is still false, so the
    // advice to request access remains. Agents get the tool's type names, such as time_delay where
    // the command line takes time-delay.
    denied.viewerAccess->latestDecision->status = "approved";
    EXPECT_EQ(asset_next_steps(denied, kUrl, A),
              (Steps{"Request access: call request_access with type time_delay (or standard / dns_verification).",
                     "Server reason: Ask Bob"}));

    EXPECT_EQ(asset_next_steps(pending("time_delay"), kUrl, T),
              Steps{"Access request r1 is pending and auto-approves at the end of the delay unless a Custodian or "
                    "Gatekeeper denies it."});
    EXPECT_EQ(asset_next_steps(pending("time_delay", "2030-01-01T00:00:00Z"), kUrl, A),
              Steps{"Access request r1 is pending and auto-approves at 2030-01-01T00:00:00Z unless a Custodian or "
                    "Gatekeeper denies it."});
    // Missing DNS values leave the placeholders <domain> and <value> in the sentence, so the step
    // can still be read.
    EXPECT_EQ(asset_next_steps(pending("dns_verification"), kUrl, A),
              Steps{"Publish a TXT record at _quorvelia.<domain> with value <value>, then call verify_dns."});
    api::Asset dns = pending("dns_verification");
    dns.viewerAccess->pendingRequest->dnsDomain = "x.example";
    dns.viewerAccess->pendingRequest->dnsRecord = "v=1";
    EXPECT_EQ(asset_next_steps(dns, kUrl, T),
              Steps{"Publish a TXT record at _quorvelia.x.example with value v=1, then run `qvl access verify-dns a1`."});
    EXPECT_EQ(asset_next_steps(pending("standard"), kUrl, T),
              Steps{std::string("Access request r1 is pending; a Custodian or another Successor must approve it in the "
                                "web app: ") + kUrl});

    EXPECT_EQ(asset_next_steps(blocked("gatekeeper"), kUrl, T),
              Steps{"Gatekeepers can deny access requests but cannot view secrets."});
    EXPECT_EQ(asset_next_steps(blocked("custodian"), kUrl, T), Steps{kNoRole});
    // Roles are compared exactly: "Successor" with a capital is not "successor" and falls through
    // to the line for no role.
    EXPECT_EQ(asset_next_steps(blocked("Successor"), kUrl, T), Steps{kNoRole});
    // Missing viewer access counts as having no role here, even with a secret and an attachment
    // present, whereas check_view_access lets such an asset pass.
    api::Asset none = viewable(true, 1, true);
    none.viewerAccess.reset();
    EXPECT_EQ(asset_next_steps(none, kUrl, T), Steps{kNoRole});
}

TEST(AssetJson, MembersAndCreatorLabel) {
    api::Asset a = viewable(true, 0, true);
    a.website = "";
    a.attachments = {{"k.pem", "", 1023}};
    a.payloadVersion = 3;
    a.userId = api::CreatorRef{api::Creator{"u1", std::string("Ann"), std::string("ann@x")}};
    a.user = api::Creator{"u1", std::string(""), std::string("ann@example.com")};
    api::Team t{"t1", "Ops", std::string("ops"), std::nullopt};
    // Keys come out in alphabetical order because nlohmann::json sorts object members by default.
    // Unset times become null, while the empty website is kept as "". The creator's empty name is
    // skipped in favour of the e-mail address, and the index counts from 1.
    EXPECT_EQ(asset_json(t, a).dump(),
              R"({"attachments":[{"index":1,"name":"k.pem","size":1023,"type":""}],"createdAt":null,)"
              R"("createdBy":"ann@example.com","hasSecret":true,"id":"a1","name":"DB","needsMigration":false,)"
              R"("payloadVersion":3,"teamId":"t1","teamName":"Ops","updatedAt":null,"website":""})");
    // `user` is chosen first even when it has neither name nor e-mail.
    a.user = api::Creator{"u1", std::nullopt, std::nullopt};
    // There is no falling back to `userId`, though it still holds Ann; it is consulted once `user`
    // is gone, and there the name comes before the e-mail address.
    EXPECT_EQ(creator_label(a), std::nullopt);
    a.user.reset();
    EXPECT_EQ(creator_label(a), "Ann");
    a.userId = api::CreatorRef{std::string("u1")};
    // A bare user id is not shown as a label, so the member is null.
    EXPECT_EQ(asset_json(t, a)["createdBy"], nullptr);

    a.viewerAccess.reset();
    // Without viewer access from the service the defaults grant nothing: each flag is false and
    // each optional is empty.
    api::ViewerAccess d = viewer_access_or_default(a);
    EXPECT_FALSE(d.role || d.canView || d.isRecipient || d.reason || d.pendingRequest || d.latestDecision);
}

// Invalid content is reported as a usage error with exit code 2; the vault, legacy and tampered
// errors exit with 1.
TEST(ContentErrors, CodesKindsAndMessages) {
    CliError v = from_content_error(vault::ContentError::vault(vault::VaultError::armor()));
    EXPECT_EQ(v.code, "decrypt_failed");
    EXPECT_EQ(v.exit_code(), 1);
    // rfind with position 0 can match at the very start alone, so this tests a prefix and leaves
    // the rest of the message free to change.
    EXPECT_EQ(v.message.rfind("Expected armored age ciphertext. If the asset was shared before you enrolled, ", 0), 0u)
        << v.message;
    CliError l = from_content_error(vault::ContentError::legacy());
    EXPECT_EQ(l.code, "legacy_payload");
    EXPECT_EQ(l.exit_code(), 1);
    CliError t = from_content_error(vault::ContentError::tampered());
    EXPECT_EQ(t.code, "tampered");
    EXPECT_EQ(t.exit_code(), 1);
    EXPECT_EQ(t.message.rfind("This asset\u2019s content does not match what its Custodian saved.", 0), 0u);
    CliError i = from_content_error(vault::ContentError::invalid("Too many \x01 attachments"));
    EXPECT_EQ(i.code, "usage");
    EXPECT_EQ(i.exit_code(), 2);
    // The control character is still in the message, so this conversion does no escaping and code
    // that prints the message has to deal with it.
    EXPECT_EQ(i.message, "Too many \x01 attachments");
    EXPECT_FALSE(i.hint || i.status || i.has_details());
}

}  // namespace
}  // namespace qvl::assets
