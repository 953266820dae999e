/*
 * Creates an asset in a team and prints the outcome in the form that editing also uses. The user
 * id, the team, the files and the secret are all gathered before the write starts, so a failure in
 * any of them leaves the server unchanged. The write runs with a warning registered in advance,
 * for the case that memory runs out once the asset exists.
 */
#include "commands/create.hpp"

#include <nlohmann/json.hpp>

#include "api/teams.hpp"
#include "config/session.hpp"
#include "fsx/command_io.hpp"
#include "lease/liveness.hpp"
#include "lease/untold.hpp"
#include "text/output.hpp"
#include "write/validate.hpp"

namespace qvl {

void run_create_command(const cli::CreateArgs& args, const std::optional<std::string>& profile, bool json) {
    // Stdin can be consumed only once, so this conflict is settled before the session is loaded or
    // any request is sent.
    check_single_stdin_reader(args.instructions_file, args.secret_stdin);
    SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    const std::string userId = fetch_whoami(session, client).userId;
    const api::Team team = api::resolve_team(api::fetch_teams(client), args.team);

    write::NewAsset input;
    input.teamId = team.id;
    input.name = args.name;
    input.website = args.website;
    // A new asset has no earlier attachments to count alongside these files, hence the empty
    // second argument.
    input.attachments = write::read_attachment_files(args.attach, {});
    input.instructionsMarkdown = read_instructions_input(args.instructions_file);
    input.secret = read_secret_input(args.secret_file, args.secret_stdin);
    telling_untold_warnings([&](UntoldWarnings& untold) {
        // The text is stored while memory is still available, switched off at first. After the
        // write only the index and a flag are needed to switch it on.
        const std::size_t landed = untold.add(
            "The asset was created on the server before memory ran out; list the team's assets before creating it "
            "again.",
            false);
        const write::WriteOutcome outcome = write::write_new_asset(client, session, userId, std::move(input));
        untold.stand(landed, true);
        print_write_outcome(json, "Created", outcome);
    });
}

void print_write_outcome(bool json, std::string_view label, const write::WriteOutcome& outcome) {
    print_warning(outcome.warnings);
    const api::Asset& a = outcome.asset;
    if (json) {
        nlohmann::json doc = nlohmann::json::object();
        doc["asset"] = a.to_json();
        doc["payloadChanged"] = outcome.payloadChanged;
        doc["warnings"] = outcome.warnings;
        print_json(doc);
        return;
    }
    print_out_line(std::string(label) + " " + clip_text(a.name, kClipDefault) + " (" + clip_text(a.id, kClipDefault) +
                   "). updatedAt=" + (a.updatedAt ? clip_text(*a.updatedAt, kClipDefault) : std::string("?")));
}

}  // namespace qvl
