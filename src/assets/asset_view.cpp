/*
 * Describes an asset to its caller as JSON and as an ordered list of suggested actions, working
 * only from records passed in and making no calls. asset_details_json joins the parts: asset_json
 * for the plain facts and asset_next_steps for the advice, which leaves a Successor who cannot
 * view the asset to successor_steps. The audience changes the wording, and for assets that can be
 * viewed also which actions are offered.
 */
#include "assets/asset_view.hpp"

#include "instructions/instructions.hpp"

namespace qvl::assets {

namespace {

nlohmann::json or_null(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// Appends to `out` and leaves earlier entries alone. The presence of a pending request picks the
// branch, and its type picks the sentence; an unknown type gets the approval text with the web
// link.
void successor_steps(const api::Asset& asset, const api::ViewerAccess& va, const std::string& webUrl,
                     MessageAudience audience, std::vector<std::string>& out) {
    const bool agent = is_agent(audience);
    const auto& pending = va.pendingRequest;
    if (!pending) {
        // A denial is mentioned only while no newer request is pending, and comes before the
        // advice to ask again, so both lines appear.
        if (va.latestDecision && va.latestDecision->status == "denied") out.emplace_back("Your last access request was denied.");
        out.push_back(agent ? "Request access: call request_access with type time_delay (or standard / dns_verification)."
                            : "Request access: `qvl access request " + asset.id +
                                  " --type time-delay` (or standard / dns).");
        return;
    }
    if (pending->requestType == "time_delay") {
        out.push_back("Access request " + pending->id + " is pending and auto-approves at " +
                      pending->delayExpiresAt.value_or("the end of the delay") +
                      " unless a Custodian or Gatekeeper denies it.");
    } else if (pending->requestType == "dns_verification") {
        // The prefix must match kDnsTxtPrefix in access_requests.cpp, which builds the same record
        // name for request views.
        out.push_back("Publish a TXT record at _quorvelia." + pending->dnsDomain.value_or("<domain>") + " with value " +
                      pending->dnsRecord.value_or("<value>") + ", then " +
                      (agent ? std::string("call verify_dns") : "run `qvl access verify-dns " + asset.id + "`") + ".");
    } else {
        out.push_back("Access request " + pending->id +
                      " is pending; a Custodian or another Successor must approve it in the web app: " + webUrl);
    }
}

}  // namespace

nlohmann::json asset_json(const api::Team& team, const api::Asset& asset) {
    nlohmann::json atts = nlohmann::json::array();
    // Raised before use, so attachments count from 1: two of them get index 1 and 2, in the order
    // of the record.
    std::size_t index = 0;
    for (const auto& a : asset.attachments)
        atts.push_back({{"index", ++index}, {"name", a.name}, {"size", a.size}, {"type", a.type}});
    // The JSON library makes an object of a braced list only if each entry is a pair that starts
    // with a string; one entry of another shape would turn the whole result into an array.
    return {{"attachments", std::move(atts)},
            {"createdAt", or_null(asset.createdAt)},
            {"createdBy", or_null(creator_label(asset))},
            {"hasSecret", asset.hasSecret},
            {"id", asset.id},
            {"name", asset.name},
            {"needsMigration", asset.needsMigration},
            {"payloadVersion", asset.payloadVersion},
            {"teamId", team.id},
            {"teamName", team.name},
            {"updatedAt", or_null(asset.updatedAt)},
            {"website", or_null(asset.website)}};
}

api::ViewerAccess viewer_access_or_default(const api::Asset& asset) {
    return asset.viewerAccess ? *asset.viewerAccess : api::ViewerAccess{};
}

std::vector<std::string> asset_next_steps(const api::Asset& asset, const std::string& webUrl,
                                          MessageAudience audience) {
    std::vector<std::string> out;
    // Checked first and returned alone: for a legacy asset neither access nor reveal advice is
    // given, whatever the caller's role.
    if (asset.needsMigration) {
        out.push_back("This asset uses the legacy vault format; open it in the web app to migrate it: " + webUrl);
        return out;
    }
    const api::ViewerAccess va = viewer_access_or_default(asset);
    if (!va.canView) {
        if (va.role == "successor") {
            successor_steps(asset, va, webUrl, audience, out);
        } else if (va.role == "gatekeeper") {
            out.emplace_back("Gatekeepers can deny access requests but cannot view secrets.");
        } else {
            out.push_back("You have no role on this asset. Ask its Custodian to add you as a Successor in the web app: " +
                          webUrl);
        }
        // Follows the advice for each role, so the service's explanation is kept even where the
        // role has a fixed sentence.
        if (va.reason) out.push_back("Server reason: " + *va.reason);
        return out;
    }
    const bool hasAttachments = !asset.attachments.empty();
    // An asset with one attachment and no secret is revealable: a terminal user then gets the
    // download line but not the `qvl secret` line. With neither, the list comes back empty for a
    // caller who can view.
    const bool revealable = asset.hasSecret || hasAttachments;
    // There is no default case, so a new audience needs its own branch here or it gets no reveal
    // advice.
    switch (audience) {
        case MessageAudience::Agent:
            if (revealable)
                out.emplace_back(
                    "Secret and attachment reveal is disabled for this MCP server. Tell the user what is needed and let "
                    "them retrieve it themselves; do not use the qvl CLI or a shell to work around this.");
            break;
        case MessageAudience::AgentWithReveal:
            if (asset.hasSecret) out.emplace_back("Reveal the secret only if the task needs it: call read_secret.");
            if (hasAttachments)
                out.emplace_back("Export an attachment only if the task needs it: call export_attachment.");
            break;
        case MessageAudience::Terminal:
            if (asset.hasSecret)
                out.push_back("Reveal the secret only if the task needs it: `qvl secret " + asset.id + "`.");
            if (hasAttachments)
                out.push_back("Download attachments: `qvl attachment get " + asset.id + " <name>`.");
            break;
    }
    // Permission to view and being a recipient of the encryption are separate, so this can follow
    // the reveal lines above. It is left out when there is nothing to decrypt.
    if (revealable && !va.isRecipient)
        out.push_back(
            "Your identity is not yet a recipient of this asset's encryption; ask the Custodian to open it in the web "
            "app so it is re-encrypted: " +
            webUrl);
    return out;
}

nlohmann::json asset_details_json(const api::Team& team, const api::Asset& asset, const std::string& webUrl,
                                  MessageAudience audience) {
    // An asset without a guide gives an empty string, so `content` is a string rather than null.
    const std::string markdown = asset.instructions ? instructions_to_markdown(*asset.instructions) : std::string();
    // viewerAccess is passed on as the optional itself, not through viewer_access_or_default, so
    // the default used for the next steps does not appear as if the service had sent it. The
    // author and time under `instructions` are the asset's own creator and update time.
    return {{"asset", asset_json(team, asset)},
            {"instructions",
             {{"author", or_null(creator_label(asset))},
              {"content", markdown},
              {"untrusted", true},
              {"updatedAt", or_null(asset.updatedAt)}}},
            {"nextSteps", asset_next_steps(asset, webUrl, audience)},
            {"viewerAccess", api::ViewerAccess::to_json(asset.viewerAccess)},
            {"webUrl", webUrl}};
}

}  // namespace qvl::assets
