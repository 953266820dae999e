/*
 * Lists an asset's attachments or retrieves one of them. The entry point resolves the asset for
 * both subcommands; listing needs nothing more, while retrieval picks the attachment and its
 * destination before it fetches and decrypts any content. The plaintext then goes to one of three
 * places: a managed export, stdout or a file. The vault is checked again between decryption and
 * output, so that order must be kept.
 */
#include "commands/attachment.hpp"

#include "config/session.hpp"
#include "assets/listing.hpp"
#include "assets/attachment.hpp"
#include "commands/reveal_output.hpp"
#include "fsx/command_io.hpp"
#include "text/output.hpp"
#include "vault/encoding.hpp"

namespace qvl {

namespace {

void print_attachment_list(const api::Asset& asset, bool json) {
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < asset.attachments.size(); ++i) {
            const auto& a = asset.attachments[i];
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            // Both output forms count from 1, so attachments[0] is shown as 1.
            o["index"] = i + 1;
            o["name"] = a.name;
            o["size"] = a.size;
            o["type"] = a.type;
            list.push_back(std::move(o));
        }
        print_json(list);
        return;
    }
    if (asset.attachments.empty()) {
        print_out_line("No attachments.");
        return;
    }
    for (std::size_t i = 0; i < asset.attachments.size(); ++i) {
        const auto& a = asset.attachments[i];
        print_out_line(std::to_string(i + 1) + ". " + clip_text(a.name, kClipDefault) + "  " +
                       (a.type.empty() ? std::string("-") : clip_text(a.type, kClipDefault)) + "  " +
                       format_byte_size(a.size));
    }
}

void print_saved_file(const vault::AttachmentContent& attachment, const std::filesystem::path& path, bool verified,
                      bool json) {
    // Size and hash are taken from the decrypted bytes, not from the listing, so they describe
    // what was written to the path.
    const std::uint64_t size = attachment.bytes.size();
    if (json) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["name"] = attachment.name;
        o["path"] = path.string();
        o["sha256"] = vault::sha256_hex(attachment.bytes);
        o["size"] = size;
        o["verified"] = verified;
        print_json(o);
        return;
    }
    print_out_line("Saved " + clip_text(attachment.name, kClipDefault) + " (" + format_byte_size(size) + ") to " +
                   path.string() + (verified ? " \u2713 verified" : " (unverified legacy content)"));
}

void get_attachment(const cli::AttachmentGet& args, const SessionContext& session, const api::ApiClient& client,
                    const api::Asset& asset, bool json) {
    // The access check, the selection and the destination all come before the fetch, so a bad
    // argument ends the command without a secret being requested.
    assets::check_view_access(asset, assets::MessageAudience::Terminal);
    const std::vector<std::string> names = assets::attachment_names(asset);
    // The index refers to this names vector. The same pair goes to listed_attachment later, which
    // ties the choice made from the listing to the decrypted content.
    const std::size_t index = assets::select_attachment(names, args.attachment);
    const assets::AttachmentDestination destination =
        assets::attachment_destination(args.output, args.export_, args.force, names[index]);

    assets::FetchedSecret fetched = assets::fetch_secret(session, client, asset);
    const assets::RevealedContent revealed = assets::decrypt_asset_content(asset, fetched.response, fetched.vault);
    const vault::AttachmentContent& attachment = assets::listed_attachment(revealed, names, index, assets::MessageAudience::Terminal);
    // A lock, re-unlock or expiry during the command stops it before anything is written.
    fetched.vault.ensure_unchanged();
    // A view into the attachment's buffer, so the plaintext is not copied here; the attachment
    // must stay alive until the write is done.
    const std::string_view bytes = vault::text_of(attachment.bytes);
    const bool verified = revealed.content.verified;

    if (std::holds_alternative<assets::ToManagedExport>(destination)) {
        export_revealed(session, client, fetched.vault, revealed, attachment.name, bytes, json);
    } else if (std::holds_alternative<assets::ToStdout>(destination)) {
        write_stdout_bytes(bytes);
        // The warning goes to stderr so that stdout carries the attachment's bytes and nothing
        // else. For the same reason the json flag has no effect in this branch.
        if (!verified) print_err_line(kUnverifiedWarning);
    } else {
        const auto& path = std::get<std::filesystem::path>(destination);
        write_revealed_file(path, bytes, args.force);
        // Reached only once the write has returned, so a failed write is not reported as saved.
        print_saved_file(attachment, path, verified, json);
    }
}

}  // namespace

void run_attachment_command(const cli::AttachmentCommand& args, const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    // The explicit return type keeps this a reference into args; without it the lambda would
    // return a copy.
    const std::string& reference = std::visit([](const auto& a) -> const std::string& { return a.reference; }, args.command);
    const api::Asset asset = assets::resolve_asset_reference(client, reference).asset;
    if (const auto* get = std::get_if<cli::AttachmentGet>(&args.command)) {
        get_attachment(*get, session, client, asset, json);
    } else {
        print_attachment_list(asset, json);
    }
}

}  // namespace qvl
