/*
 * Edits an existing asset from the options that were given. The secret and the instructions are
 * read first, because the test for an empty edit looks at what they produced; only then is the
 * asset resolved and are attachment files read. The collected edit is handed to the write in one
 * piece, and the outcome is printed by the function that creation uses.
 */
#include "commands/edit.hpp"

#include "assets/listing.hpp"
#include "commands/create.hpp"
#include "config/session.hpp"
#include "fsx/command_io.hpp"
#include "lease/liveness.hpp"
#include "lease/untold.hpp"
#include "write/validate.hpp"
#include "write/write.hpp"

namespace qvl {

void run_edit_command(const cli::EditArgs& args, const std::optional<std::string>& profile, bool json) {
    check_single_stdin_reader(args.instructions_file, args.secret_stdin);
    SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    const std::string userId = fetch_whoami(session, client).userId;

    write::AssetEdit input;
    // Clearing takes precedence, and the secret inputs are then not read at all. If neither branch
    // applies, secretChange keeps its initial value, which the check below recognises as
    // SecretKeep.
    if (args.clear_secret) {
        input.secretChange = write::SecretClear{};
    } else if (std::optional<SecretString> secret = read_secret_input(args.secret_file, args.secret_stdin)) {
        input.secretChange = std::move(*secret);
    }
    input.instructionsMarkdown = read_instructions_input(args.instructions_file);
    // A value given empty still counts: it clears the field.
    if (!args.name && !args.website && !input.instructionsMarkdown &&
        std::holds_alternative<write::SecretKeep>(input.secretChange) && args.attach.empty() &&
        args.remove_attachment.empty())
        throw CliError::usage(
            "Nothing to change; pass at least one of --name, --website, --instructions-file, --secret-*, --attach, "
            "--remove-attachment");

    const assets::ResolvedAsset resolved = assets::resolve_asset_reference(client, args.reference);
    // New files are read against the attachments that remain after the removals, not against the
    // full current list, so this has to follow the resolve.
    input.addAttachments = write::read_attachment_files(
        args.attach, write::kept_attachments(resolved.asset.attachments, args.remove_attachment));
    input.removeAttachments = args.remove_attachment;
    input.name = args.name;
    input.website = args.website;
    input.expectedUpdatedAt = args.expected_updated_at;
    telling_untold_warnings([&](UntoldWarnings& untold) {
        // Stays switched off if the write throws, since the text claims that the change was
        // applied.
        const std::size_t landed = untold.add(
            "The change was applied on the server before memory ran out; show the asset before editing it again.",
            false);
        const write::WriteOutcome outcome = write::write_asset_edit(client, session, userId, resolved,
                                                                    std::move(input), assets::MessageAudience::Terminal);
        // Comes directly after the write and before printing, because building the output needs
        // memory and may be what fails.
        untold.stand(landed, true);
        print_write_outcome(json, "Updated", outcome);
    });
}

}  // namespace qvl
