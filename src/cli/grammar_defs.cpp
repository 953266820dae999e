/*
 * Builds the whole command line of qvl as plain data: a tree of CommandDef nodes, each holding its
 * ArgDef entries and its subcommands. Small helpers create one entry each, chained setters add
 * rules such as conflicts, defaults and allowed values, and build() joins the results under one
 * root. command_line_definition() runs build() once and hands out the same constant tree from then
 * on. Nothing here reads user input; find_arg() and display() only query the finished tree.
 * Entries refer to each other by id string, so an id must match in the entry, in the rules that
 * name it and in lookups.
 */
#include "cli/grammar_defs.hpp"

namespace qvl::grammar {

namespace {

// Leaves value_name empty, since a flag stands alone on the command line; display() of "--json" is
// just "--json".
ArgDef flag(std::string id, std::string name, std::string help = {}) {
    ArgDef a;
    a.id = std::move(id);
    a.kind = ArgKind::Flag;
    a.long_name = std::move(name);
    a.help = std::move(help);
    return a;
}

// The base for options with one value. It leaves required at its default, so an option that must
// be given needs req(), as --team and --name of create do.
ArgDef value(std::string id, std::string name, std::string value_name, std::string help = {}) {
    ArgDef a;
    a.id = std::move(id);
    a.kind = ArgKind::Single;
    a.long_name = std::move(name);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    return a;
}

// Reuses value() and then overrides the kind, so a repeatable option differs from a single one in
// nothing but ArgKind::List.
ArgDef list(std::string id, std::string name, std::string value_name, std::string help = {}) {
    ArgDef a = value(std::move(id), std::move(name), std::move(value_name), std::move(help));
    a.kind = ArgKind::List;
    return a;
}

// Sets no long_name, because display() shows a positional by its value_name alone. This helper
// marks its result required; an optional positional would have to reset that field afterwards.
ArgDef positional(std::string id, std::string value_name, std::string help = {}) {
    ArgDef a;
    a.id = std::move(id);
    a.kind = ArgKind::Positional;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.required = true;
    return a;
}

// The braces fill CommandDef by position, so this order must match the order of its members. A
// group without arguments of its own passes {} for args to reach subcommands, as attachment and
// access do.
CommandDef command(std::string name, std::string about, std::vector<ArgDef> args = {},
                   std::vector<CommandDef> subcommands = {}) {
    return CommandDef{std::move(name), std::move(about), std::move(args), std::move(subcommands)};
}

// Assembles each larger command in a local and lists them all in the root at the end. Braced lists
// copy the locals, so an entry must be complete before it is listed. In these definitions a
// conflict is written on one side of a pair only: --raw of unlock names keyring, and keyring does
// not name raw.
CommandDef build() {
    // Asset references, attachment selectors and the keyring and team of
    // unlock are identifiers users choose: they may begin with '-'.
    auto reference = [](std::string help = {}) { return positional("reference", "REFERENCE", std::move(help)).hyphens(); };

    CommandDef login = command("login", "Log in with the browser device flow",
        {
            value("server", "--server", "SERVER", "Development server origin override").hide(),
            value("scope", "--scope", "SCOPE", "Token scope to request").defaults_to("read").one_of({"read", "write"}),
            value("name", "--name", "NAME", "Name shown on the approval page and in Account Security"),
            flag("no_browser", "--no-browser", "Do not open a browser automatically"),
        });

    CommandDef doctor = command("doctor",
        "Diagnose sign-in, team access, identity enrollment and unlock state without decrypting",
        {
            value("team", "--team", "TEAM"),
            flag("write", "--write", "Also require a write-scope token"),
        });

    // Filled in by hand because no helper produces ArgKind::Trailing. Every field must be set
    // before run is built below, since the argument list takes a copy.
    ArgDef run_command;
    run_command.id = "command";
    run_command.kind = ArgKind::Trailing;
    run_command.value_name = "COMMAND";
    run_command.help = "Program and arguments after --. Its output is inherited and is not redacted";
    run_command.required = true;
    // NAME=ASSET is only the placeholder shown to the user. The definition attaches no rule for
    // splitting at '=', so each occurrence is declared as one plain string.
    CommandDef run = command("run", "Start a program with vault secrets in scoped environment variables or private files",
        {
            list("env", "--env", "NAME=ASSET",
                 "Supply an exact secret as NAME=ASSET (repeatable). Values never enter command arguments"),
            list("file", "--file", "NAME=ASSET", "Supply a private credential file's path as NAME=ASSET (repeatable)"),
            flag("inherit_env", "--inherit-env",
                 "Inherit the caller's environment, except QVL_* credentials. Default: OS essentials only"),
            run_command,
        });

    CommandDef verify = command("verify", "Decrypt and verify an asset without printing its content (requires unlock)",
                                {reference()});

    CommandDef runbook = command("runbook",
        "Print a recovery runbook starter, or save it without overwriting an existing file",
        {value("output", "--output", "OUTPUT").short_form("-o").path()});

    // value() yields ArgKind::Single, so the kind is changed afterwards to let --identity-file
    // appear with or without a path. display() then gives "--identity-file [<PATH>]".
    ArgDef identity_file = value("identity_file", "--identity-file", "PATH").path().hide();
    identity_file.kind = ArgKind::OptionalValue;
    // The passphrase sources exclude each other, and both --browser and --keyring exclude them
    // too. --keyring and --team require each other, so neither is accepted as a complete request
    // alone. The 30m default stands in the about text as well as in defaults_to, so change both
    // together; the 1m-8h range is help text here, with no rule attached.
    CommandDef unlock = command("unlock",
        "Unlock your vault identity for a limited time (default 30m, max 8h), with your passphrase or by approving it "
        "in the web app",
        {
            value("ttl", "--ttl", "TTL", "Lease lifetime, e.g. 30m, 2h (1m-8h)").defaults_to("30m"),
            flag("raw", "--raw",
                 "Print only a session string for QVL_SESSION and keep the local key out of the lease file")
                .conflicts_with({"keyring"}),
            flag("passphrase_stdin", "--passphrase-stdin", "Read the passphrase from stdin")
                .conflicts_with({"passphrase_file"}),
            value("passphrase_file", "--passphrase-file", "PASSPHRASE_FILE", "Read the passphrase from a file").path(),
            flag("browser", "--browser",
                 "Approve the unlock in the web app (security key, passphrase or an unlocked tab), even if your vault "
                 "has a passphrase. A vault without one always unlocks this way")
                .conflicts_with({"passphrase_stdin", "passphrase_file"}),
            flag("no_browser", "--no-browser", "Print the unlock link, but never open a browser"),
            value("keyring", "--keyring", "KEYRING", "Unlock a team vault key (keyring), by label or id, through the web app")
                .hyphens()
                .requires_({"team"})
                .conflicts_with({"passphrase_stdin", "passphrase_file"}),
            value("team", "--team", "TEAM", "The team of --keyring (slug, id or name)").hyphens().requires_({"keyring"}),
            identity_file,
        });

    // Named list_cmd because a local called list would hide the list() helper, and the later calls
    // to it in create and edit would no longer compile.
    CommandDef list_cmd = command("list", "List or search assets",
        {
            value("team", "--team", "TEAM"),
            value("search", "--search", "SEARCH", "Matches name, website, instructions text and attachment names"),
        });

    CommandDef show = command("show", "Show an asset's metadata, instructions (as Markdown), attachments and your access",
                              {reference("Asset id (ids may start with `-`), or team/asset-name")});

    // --raw, --output and --export are mutually exclusive: two conflict lists cover the three
    // pairs. --force needs --output, which in turn conflicts with --export, so --force with
    // --export is ruled out without a rule of its own.
    CommandDef secret = command("secret", "Decrypt and print an asset's secret (requires unlock)",
        {
            reference(),
            flag("raw", "--raw", "Print only the secret; required when stdout is not a terminal"),
            value("output", "--output", "OUTPUT",
                  "Save exact bytes atomically to a private file; stdout contains only the path/status")
                .short_form("-o")
                .path()
                .conflicts_with({"raw", "export"}),
            flag("export", "--export", "Save a managed temporary file deleted by lock and lease-expiry reconciliation")
                .conflicts_with({"raw"}),
            flag("force", "--force", "Replace an existing --output file").requires_({"output"}),
        });

    // In get, --force does not require --output, because the file name has a default and may
    // already exist. That is why --export must name force as a conflict here, unlike in secret.
    CommandDef attachment = command("attachment", "List or download attachments", {},
        {
            command("list", "List an asset's attachments", {reference()}),
            command("get", "Decrypt and save one attachment (requires unlock)",
                {
                    reference(),
                    positional("attachment", "ATTACHMENT", "Attachment name or 1-based index from `qvl attachment list`")
                        .hyphens(),
                    value("output", "--output", "OUTPUT",
                          "Output path; `-` writes to stdout. Defaults to the attachment's sanitized name in the "
                          "current directory")
                        .short_form("-o"),
                    flag("export", "--export",
                         "Save to the lease-managed temporary export directory and return only its path/status")
                        .conflicts_with({"output", "force"}),
                    flag("force", "--force", "Replace an existing file"),
                }),
        });

    CommandDef create = command("create", "Create an asset (write scope; encrypts to the Custodian and owner escrow)",
        {
            value("team", "--team", "TEAM").req(),
            value("name", "--name", "NAME").req(),
            value("website", "--website", "WEBSITE"),
            value("instructions_file", "--instructions-file", "INSTRUCTIONS_FILE",
                  "Markdown instructions file, or `-` for stdin"),
            value("secret_file", "--secret-file", "SECRET_FILE", "Secret from a file (bytes kept exactly)")
                .path()
                .conflicts_with({"secret_stdin"}),
            flag("secret_stdin", "--secret-stdin", "Secret from stdin (one trailing newline removed)"),
            list("attach", "--attach", "FILE", "Attach a file (repeatable)").path(),
        });

    // --secret-file, --secret-stdin and --clear-secret are three exclusive ways to change the
    // secret, and giving none is allowed. An empty --website is meaningful since it clears the
    // field, so it must not be marked not_empty() as the file options are.
    CommandDef edit = command("edit", "Edit an asset you created",
        {
            reference(),
            value("name", "--name", "NAME"),
            value("website", "--website", "WEBSITE", "New website; an empty string clears it"),
            value("instructions_file", "--instructions-file", "INSTRUCTIONS_FILE",
                  "Markdown instructions file, or `-` for stdin. An empty file clears the instructions"),
            value("secret_file", "--secret-file", "SECRET_FILE")
                .path()
                .not_empty()
                .conflicts_with({"secret_stdin", "clear_secret"}),
            flag("secret_stdin", "--secret-stdin").conflicts_with({"clear_secret"}),
            flag("clear_secret", "--clear-secret"),
            list("attach", "--attach", "FILE").path().not_empty(),
            list("remove_attachment", "--remove-attachment", "NAME"),
            value("expected_updated_at", "--expected-updated-at", "EXPECTED_UPDATED_AT",
                  "Fail with exit 6 unless the asset's updatedAt still equals this value"),
        });

    // The id of --type is request_type, so lookups must use that id and not the option name. Its
    // default has to stay in the one_of list. The literals are exact: time-delay has a hyphen,
    // auto_approved an underscore.
    CommandDef access = command("access", "Request access, list requests, verify DNS challenges", {},
        {
            command("request", "Request access to an asset as a Successor (reuses a pending request)",
                {
                    reference(),
                    value("request_type", "--type", "REQUEST_TYPE")
                        .defaults_to("standard")
                        .one_of({"standard", "time-delay", "dns"}),
                    value("domain", "--domain", "DOMAIN", "Domain for DNS verification"),
                    flag("business_hours", "--business-hours", "Count the time-delay only in business hours"),
                }),
            command("list", "List your access requests",
                {value("status", "--status", "STATUS").one_of({"pending", "approved", "denied", "expired", "auto_approved"})}),
            command("verify-dns", "Check the TXT record for a DNS verification request",
                    {reference("Asset reference or access request id")}),
        });

    // Neither directory has a defaults_to, so the fallbacks named in the help must come from the
    // code that uses the options. The two allow flags are independent; one does not imply the
    // other.
    CommandDef mcp = command("mcp", "Run the MCP server on stdio",
        {
            flag("allow_write", "--allow-write", "Expose create_asset/update_asset (the token must also have write scope)"),
            flag("allow_reveal", "--allow-reveal",
                 "Allow read_secret/export_attachment to reveal decrypted content to the agent"),
            value("export_dir", "--export-dir", "EXPORT_DIR",
                  "Directory for exported attachments (a per-lease subdirectory is used; default <config>/exports)")
                .path()
                .not_empty(),
            value("attach_root", "--attach-root", "ATTACH_ROOT",
                  "Directory that create_asset/update_asset attachFiles must be inside (default: the current "
                  "directory, unless it is / or your home directory)")
                .path()
                .not_empty(),
        });

    // --json and --profile are arguments of the root alone, so find_arg("json") on a subcommand
    // such as run returns null.
    return command("qvl", "Quorvel CLI: break-glass vault access for humans and AI agents",
        {
            flag("json", "--json", "Print machine-readable JSON on stdout"),
            value("profile", "--profile", "PROFILE",
                  "Profile to use (default: QVL_PROFILE, the current profile, or \"default\")"),
        },
        {
            login,
            command("logout", "Revoke this CLI token and delete local state for the profile"),
            command("status", "Show login, token and lease state"),
            doctor,
            run,
            verify,
            runbook,
            unlock,
            command("lock", "Revoke the unlock lease and delete it locally"),
            command("teams", "List the teams this token can access"),
            list_cmd,
            show,
            secret,
            attachment,
            create,
            edit,
            access,
            mcp,
        });
}

}  // namespace

// Gives the form of an argument shown to the user, for example "-o, --output <OUTPUT>" for an
// option with a short name.
std::string ArgDef::display() const {
    // Inside the class this name means the member positional(), not the helper function above.
    if (positional()) return "<" + value_name + ">";
    std::string s = short_name.empty() ? long_name : short_name + ", " + long_name;
    // Tested before takes_value() so that an optional value gets its square brackets whatever
    // takes_value() says of that kind.
    if (kind == ArgKind::OptionalValue) s += " [<" + value_name + ">]";
    else if (takes_value()) s += " <" + value_name + ">";
    return s;
}

// Searches this command's own arguments by id, not its parent or subcommands, and returns the
// first match or null. The pointer refers into args, so it lasts only while that vector is alive
// and unchanged.
const ArgDef* CommandDef::find_arg(const std::string& arg_id) const {
    for (const auto& a : args)
        if (a.id == arg_id) return &a;
    return nullptr;
}

// The tree is built on the first call, and C++ guarantees a single initialization even with
// concurrent callers. References and pointers into it stay valid until static objects are
// destroyed at program exit.
const CommandDef& command_line_definition() {
    static const CommandDef root = build();
    return root;
}

}  // namespace qvl::grammar
