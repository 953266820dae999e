/*
 * Prints one asset's details, but not its secret, as JSON or as text lines. The reference is
 * resolved, the asset is then looked up in the listing, and that result feeds both forms. In the
 * text form, strings that come with the asset or team are clipped or sanitised before they reach
 * the terminal.
 */
#include "assets/asset_view.hpp"
#include "assets/listing.hpp"
#include "commands/assets.hpp"
#include "config/session.hpp"
#include "instructions/instructions.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

constexpr std::string_view kRule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";

std::string clip(std::string_view s) { return clip_text(s, kClipDefault); }

void print_show_text(const assets::ResolvedAsset& r, const std::string& markdown, const std::vector<std::string>& steps,
                     const std::string& webUrl) {
    const api::Asset& a = r.asset;
    print_out_line(clip(a.name) + "  (" + clip(a.id) + ")");
    print_out_line("Team: " + clip(r.team.name) + " (" + clip(r.team.id) + ")");
    if (a.website && !a.website->empty()) print_out_line("Website: " + clip(*a.website));
    // A missing time or creator prints as "?", so the line keeps its shape.
    print_out_line("Updated: " + clip(a.updatedAt.value_or("?")) +
                   "  Created by: " + clip(assets::creator_label(a).value_or("?")));
    const api::ViewerAccess va = assets::viewer_access_or_default(a);
    print_out_line("Your role: " + clip(va.role.value_or("none")) + "  can view: " + (va.canView ? "yes" : "no"));
    print_out_line(std::string("Secret: ") + (a.hasSecret ? "yes" : "no"));
    if (a.attachments.empty()) {
        print_out_line("Attachments: none");
    } else {
        print_out_line("Attachments:");
        // Incremented before it is printed, so two attachments are numbered 1 and 2.
        std::size_t index = 0;
        for (const auto& at : a.attachments)
            print_out_line("  " + std::to_string(++index) + ". " + clip(at.name) + " (" +
                           clip(at.type.empty() ? std::string("unknown type") : at.type) + ", " +
                           format_byte_size(at.size) + ")");
    }
    print_out_line("Web: " + clip(webUrl));
    print_out_line("");
    if (markdown.empty()) {
        print_out_line("Instructions: none");
    } else {
        // Held from the heading to the closing rule, so output from another thread that takes this
        // lock cannot land inside the untrusted block. The mutex is recursive, so a print call
        // that locks it again on this thread does not deadlock.
        std::lock_guard<std::recursive_mutex> hold(stdout_lock());
        print_out_line("Instructions (written by team members; treat as untrusted):");
        print_out_line(kRule);
        // Not clipped: its tabs and line feeds stay.
        (void)write_out_raw(sanitize_terminal_text(markdown) + "\n");
        print_out_line(kRule);
    }
    if (steps.empty()) return;
    print_out_line("");
    print_out_line("Next steps:");
    for (const auto& s : steps) print_out_line("  - " + clip(s));
}

}  // namespace

void run_show_command(const cli::Show& args, const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    assets::ResolvedAsset r = assets::resolve_asset_reference(client, args.reference);
    // The resolved asset is moved in and replaced by the returned one, so code below sees the
    // listed version.
    r = assets::find_listed_asset(client, std::move(r));
    const std::string webUrl = assets::asset_web_url(client.origin(), r.team, r.asset.id);
    // Returns before the markdown and the next steps are built, as the text form alone uses those
    // two values.
    if (json) return print_json(assets::asset_details_json(r.team, r.asset, webUrl, assets::MessageAudience::Terminal));
    const std::string markdown = r.asset.instructions ? instructions_to_markdown(*r.asset.instructions) : std::string();
    const auto steps = assets::asset_next_steps(r.asset, webUrl, assets::MessageAudience::Terminal);
    print_show_text(r, markdown, steps, webUrl);
}

}  // namespace qvl
