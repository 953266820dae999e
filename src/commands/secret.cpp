/*
 * Fetches one asset's secret, decrypts it and hands it to one output: a managed export, a file, a
 * JSON document, raw bytes or sanitised terminal text. Refusals that need no plaintext come first,
 * from the terminal check to the output path. After decryption the vault is checked once more, and
 * then a single branch writes.
 */
#include "commands/secret.hpp"

#include "config/session.hpp"
#include "assets/listing.hpp"
#include "assets/reveal.hpp"
#include "commands/reveal_output.hpp"
#include "exports/files.hpp"
#include "fsx/command_io.hpp"
#include "platform/platform.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

constexpr const char* kControlCharWarning =
    "warning: the secret contains terminal control characters, shown as \uFFFD so they cannot act on your terminal. "
    "Pass --raw to get the exact value (for example piped into a file or your clipboard tool).";
constexpr const char* kVerifiedNotice = "\u2713 Content verified against the Custodian's commitment.";

CliError no_secret_error(const api::Asset& asset) {
    const std::string more = asset.attachments.empty() ? "" : " (it has attachments; use `qvl attachment`)";
    return CliError::general(clip_text(asset.name, kClipLabel) + " has no secret" + more + ".");
}

// The sanitised text and its line feed under one hold of the stdout lock,
// then the notices.
void print_secret_on_terminal(const SecretString& secret, bool verified) {
    SecretString shown;
    // A one-byte control character grows to the three bytes of U+FFFD, so the spare 16 bytes hold
    // seven of them (14 more bytes) and the line feed.
    shown.reserve(secret.size() + 16);
    const bool replaced = sanitize_secret_text(secret.view(), shown);
    shown.push_back('\n');
    write_stdout_bytes(shown.view());
    if (replaced) print_err_line(kControlCharWarning);
    print_err_line(verified ? kVerifiedNotice : kUnverifiedWarning);
}

}  // namespace

// Written by hand because a JSON object would copy the secret into ordinary strings.
SecretString secret_json_document(bool notificationSent, std::int64_t payloadVersion, std::string_view secret,
                                  bool verified) {
    SecretString doc;
    // The fixed text, both flags and a 20-character version take at most 110 bytes, so 128 is
    // enough unless escaping lengthens the secret.
    doc.reserve(secret.size() + 128);
    doc += "{\n  \"notificationSent\": ";
    doc += notificationSent ? "true" : "false";
    doc += ",\n  \"payloadVersion\": ";
    doc += std::to_string(payloadVersion);
    doc += ",\n  \"secret\": ";
    append_json_string(doc, secret);
    doc += ",\n  \"verified\": ";
    doc += verified ? "true" : "false";
    doc += "\n}";
    return doc;
}

void run_secret_command(const cli::Secret& args, const std::optional<std::string>& profile, bool json) {
    // `json` plays no part in this test, so a JSON document for a piped stdout needs --raw as
    // well.
    const bool to_terminal = !args.raw && !args.output && !args.export_;
    if (to_terminal && !platform::is_terminal(platform::Stream::Out)) {
        throw CliError::usage("Refusing to print a secret to a non-terminal stdout. Pass --raw to print only the secret.");
    }
    const SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    const api::Asset asset = assets::resolve_asset_reference(client, args.reference).asset;
    assets::check_view_access(asset, assets::MessageAudience::Terminal);
    if (!asset.hasSecret) throw no_secret_error(asset);
    // Runs before the fetch, so an output path that is refused here costs no request for the
    // secret.
    if (args.output) prepare_output_path(*args.output, args.force);

    assets::FetchedSecret fetched = assets::fetch_secret(session, client, asset);
    const assets::RevealedContent revealed = assets::decrypt_asset_content(asset, fetched.response, fetched.vault);
    // hasSecret came with the asset's metadata; the decrypted content is tested separately because
    // it is dereferenced below.
    if (!revealed.content.content.secret) throw CliError::general("This asset has no secret.");
    // A lock, re-unlock or expiry during the command stops it before anything is written.
    fetched.vault.ensure_unchanged();
    const SecretString& secret = *revealed.content.content.secret;
    const bool verified = revealed.content.verified;

    // The order sets precedence: with --export or --output, `json` shapes the report about the
    // file instead of printing the secret, and `json` in turn wins over --raw.
    if (args.export_) {
        export_revealed(session, client, fetched.vault, revealed, "secret", secret.view(), json);
    } else if (args.output) {
        write_revealed_file(*args.output, secret.view(), args.force);
        exports::print_export_result(json, *args.output, verified, false);
    } else if (json) {
        print_json_text(secret_json_document(fetched.response.notificationSent, fetched.response.payloadVersion,
                                             secret.view(), verified)
                            .view());
    } else if (args.raw) {
        write_stdout_bytes(secret.view());
        if (!verified) print_err_line(kUnverifiedWarning);
    } else {
        print_secret_on_terminal(secret, verified);
    }
}

}  // namespace qvl
