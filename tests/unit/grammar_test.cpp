/*
 * Feeds argument vectors to parse_command_line and checks what comes back, without running a
 * command. An outcome carries either a parsed Cli or an exit code with text for stdout or stderr;
 * the tables of refused lines and of help requests check the second kind, the later tests the
 * first. Those go through helpers that split a line into words, parse it and take the expected
 * command out of the variant, turning a refusal or a wrong command into a recorded failure. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/grammar.hpp"

using namespace qvl;

namespace {

// Splits at white space and puts the program name first, so an empty line gives just {"qvl"}.
// There is no quoting: a test that needs an empty argument has to spell out the vector, and those
// with raw bytes do so too.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out{"qvl"};
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// For lines that must parse. ADD_FAILURE records the failure without stopping the test, so an
// empty Cli is returned for the caller to go on with.
Cli parse_ok(const std::vector<std::string>& args) {
    ParseOutcome o = parse_command_line(args);
    if (!o.cli) {
        // Both texts are shown because a line taken as a help request also yields no Cli, and its
        // text is in `out`.
        ADD_FAILURE() << "refused: " << o.err << o.out;
        return Cli{};
    }
    return *o.cli;
}
Cli parse_ok(const std::string& line) { return parse_ok(words(line)); }

// T has to be one of the alternatives of Cli::command. The command is returned by value, since the
// Cli it sits in dies with the call.
template <typename T>
T command_of(const std::string& line) {
    Cli cli = parse_ok(line);
    // get_if gives null for another alternative, where std::get would throw; the failure can then
    // name the line.
    const T* t = std::get_if<T>(&cli.command);
    if (t == nullptr) {
        ADD_FAILURE() << "wrong command for: " << line;
        return T{};
    }
    return *t;
}

}  // namespace

// Every line that the grammar must refuse: usage error on stderr, exit 2,
// nothing on stdout. `want` is a fragment of the message.
TEST(Grammar, RefusedLines) {
    struct Case {
        // The whole vector with the program name in front; rows written by hand have to supply
        // "qvl" themselves.
        std::vector<std::string> args;
        const char* want;
    };
    auto w = words;
    // Conflicting options mostly appear in both orders, as the refusal must not depend on which
    // comes first. A global option counts as repeated even when the subcommand stands between its
    // two uses. A word that spells an option is not taken as a value, so `status --profile --json`
    // lacks one. Values are compared exactly: `Read` and `Time-Delay` fail for their capitals.
    const Case cases[] = {
        {w("--json"), "a subcommand is required but one was not provided"},
        {w("--json --profile p"), "a subcommand is required but one was not provided"},
        {w("attachment --json"), "a subcommand is required but one was not provided"},
        {w("bogus"), "the subcommand 'bogus' wasn't recognized"},
        {w("stat"), "the subcommand 'stat' wasn't recognized"},  // no abbreviations
        {w("attachment status"), "the subcommand 'status' wasn't recognized"},
        {w("access bogus"), "the subcommand 'bogus' wasn't recognized"},
        {w("help bogus"), "the subcommand 'bogus' wasn't recognized"},
        {w("help help list"), "the subcommand 'list' wasn't recognized"},  // `help` has no subcommands
        {w("status extra"), "unexpected argument 'extra'"},
        {w("status --bogus"), "unexpected argument '--bogus'"},
        {w("status --json --json"), "'--json' cannot be used multiple times"},
        {w("--profile a status --profile b"), "'--profile <PROFILE>' cannot be used multiple times"},
        {w("--profile"), "a value is required for '--profile <PROFILE>'"},
        {w("status --profile --json"), "a value is required for '--profile <PROFILE>'"},
        {w("status --json=true"), "unexpected value 'true' for '--json'"},
        {w("login --version"), "unexpected argument '--version'"},
        {w("login --scope admin"), "invalid value 'admin' for '--scope <SCOPE>'"},
        {w("login --scope Read"), "[possible values: read, write]"},
        {w("login --no-browser --no-browser"), "cannot be used multiple times"},
        // secret: conflicts and requirements
        {w("secret"), "the following required argument was not provided: <REFERENCE>"},
        {w("--json secret"), "the following required argument was not provided: <REFERENCE>"},
        {w("secret ID --raw -o out"), "'--raw' cannot be used with '-o, --output <OUTPUT>'"},
        {w("secret ID -o out --raw"), "cannot be used with"},
        {w("secret ID --export --raw"), "cannot be used with"},
        {w("secret ID --output out --export"), "cannot be used with"},
        {w("secret ID --force"), "the following required argument was not provided: -o, --output <OUTPUT>"},
        {w("secret ID --raw --raw"), "'--raw' cannot be used multiple times"},
        {w("secret ID other"), "unexpected argument 'other'"},
        {w("secret -o"), "a value is required for '-o, --output <OUTPUT>'"},
        {w("verify"), "<REFERENCE>"},
        {w("show"), "<REFERENCE>"},
        {w("runbook -o a --output b"), "cannot be used multiple times"},
        // run
        {w("run prog"), "unexpected argument 'prog' found; the program and its arguments go after '--'"},
        {w("run"), "the following required argument was not provided: <COMMAND>"},
        {w("run --"), "the following required argument was not provided: <COMMAND>"},
        {w("run --env"), "a value is required for '--env <NAME=ASSET>'"},
        {w("run --inherit-env --inherit-env -- prog"), "cannot be used multiple times"},
        // unlock
        {w("unlock --keyring k"), "the following required argument was not provided: --team <TEAM>"},
        {w("unlock --team t"), "the following required argument was not provided: --keyring <KEYRING>"},
        {w("unlock --raw --keyring k --team t"), "cannot be used with"},
        {w("unlock --keyring k --team t --raw"), "cannot be used with"},
        {w("unlock --keyring k --team t --passphrase-stdin"), "cannot be used with"},
        {w("unlock --passphrase-file f --keyring k --team t"), "cannot be used with"},
        {w("unlock --passphrase-stdin --passphrase-file f"), "cannot be used with"},
        {w("unlock --browser --passphrase-file f"), "cannot be used with"},
        {w("unlock --passphrase-file f --browser"), "cannot be used with"},
        {w("unlock --browser --passphrase-stdin"), "cannot be used with"},
        {w("unlock --ttl 1h --ttl 2h"), "'--ttl <TTL>' cannot be used multiple times"},
        {w("unlock --ttl --raw"), "a value is required for '--ttl <TTL>'"},
        {w("unlock --passphrase-file -x"), "a value is required for '--passphrase-file <PASSPHRASE_FILE>'"},
        {w("unlock extra"), "unexpected argument 'extra'"},
        {w("unlock --identity-file a --identity-file"), "cannot be used multiple times"},
        // attachment
        {w("attachment get ref"), "the following required argument was not provided: <ATTACHMENT>"},
        {w("attachment get"), "<REFERENCE>"},
        {w("attachment list ref extra"), "unexpected argument 'extra'"},
        {w("attachment get ref 1 --export --force"), "cannot be used with"},
        {w("attachment get ref 1 --force --export"), "cannot be used with"},
        {w("attachment get ref 1 -o out --export"), "cannot be used with"},
        {w("attachment get ref 1 --export -o out"), "cannot be used with"},
        {w("attachment get ref 1 -o a -o b"), "cannot be used multiple times"},
        // create
        {w("create --name n"), "the following required argument was not provided: --team <TEAM>"},
        {w("create --team t"), "the following required argument was not provided: --name <NAME>"},
        {w("create --team t --name n --secret-file s --secret-stdin"), "cannot be used with"},
        {w("create --team t --name n --secret-stdin --secret-file s"), "cannot be used with"},
        {w("create --team t --name n --attach a b"), "unexpected argument 'b'"},
        {w("create --team t --name n --website a --website b"), "cannot be used multiple times"},
        {w("create --team t --name n --secret-stdin --secret-stdin"), "cannot be used multiple times"},
        {w("create --team t --name -n"), "a value is required for '--name <NAME>'"},
        {w("create --team t --name n positional"), "unexpected argument 'positional'"},
        // edit
        {w("edit"), "the following required argument was not provided: <REFERENCE>"},
        {w("edit ref other"), "unexpected argument 'other'"},
        {w("edit ref --secret-stdin --clear-secret"), "cannot be used with"},
        {w("edit ref --clear-secret --secret-file s"), "cannot be used with"},
        {w("edit ref --secret-file s --secret-stdin"), "cannot be used with"},
        {w("edit ref --name a --name a"), "cannot be used multiple times"},
        {w("edit ref --clear-secret --clear-secret"), "cannot be used multiple times"},
        {{"qvl", "edit", "ref", "--secret-file="}, "a value is required for '--secret-file <SECRET_FILE>'"},
        {{"qvl", "edit", "ref", "--attach", ""}, "a value is required for '--attach <FILE>'"},
        // access
        {w("access request"), "<REFERENCE>"},
        {w("access request a b"), "unexpected argument 'b'"},
        {w("access request ref --type time_delay"), "invalid value 'time_delay' for '--type <REQUEST_TYPE>'"},
        {w("access request ref --type Time-Delay"), "[possible values: standard, time-delay, dns]"},
        {w("access request ref --type dns_verification"), "invalid value"},
        {w("access list --status auto-approved"), "invalid value 'auto-approved' for '--status <STATUS>'"},
        {w("access list --status pending --status denied"), "cannot be used multiple times"},
        {w("access list extra"), "unexpected argument 'extra'"},
        {w("access verify-dns"), "<REFERENCE>"},
        // mcp
        {w("mcp --allow-reveal --allow-reveal"), "cannot be used multiple times"},
        {{"qvl", "mcp", "--export-dir", ""}, "a value is required for '--export-dir <EXPORT_DIR>'"},
        {{"qvl", "mcp", "--attach-root="}, "a value is required for '--attach-root <ATTACH_ROOT>'"},
        {w("mcp extra"), "unexpected argument 'extra'"},
        // text must be UTF-8; paths need not be
        {{"qvl", "show", "ab\xff"}, "invalid UTF-8 was detected in the value of '<REFERENCE>'"},
        {{"qvl", "unlock", "--ttl", "\xc3"}, "invalid UTF-8"},
        {{"qvl", "run", "--env", "A=\xff", "--", "prog"}, "invalid UTF-8"},
        {{"qvl", "--profile", "\xfe", "status"}, "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        // Joined only to name the row in a failure message; the parser gets the vector itself.
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        ParseOutcome o = parse_command_line(c.args);
        // EXPECT rather than ASSERT, so that one bad row does not hide the rows after it.
        EXPECT_FALSE(o.cli.has_value()) << line;
        EXPECT_EQ(o.exit_code, 2) << line;
        EXPECT_EQ(o.out, "") << line;
        // Only the fragment has to occur, which lets several rows share a short one such as
        // "cannot be used with".
        EXPECT_NE(o.err.find(c.want), std::string::npos) << line << "\n" << o.err;
        // The usage line must follow from every refusal, whether the fault lies at the top level
        // or within a subcommand; both forms begin with these words.
        EXPECT_NE(o.err.find("Usage: qvl"), std::string::npos) << line << "\n" << o.err;
    }
}

TEST(Grammar, MessagesShowNoRawControlBytes) {
    // ESC ] 0 ; text BEL is the sequence by which a terminal sets its window title. The parser
    // quotes an unknown word in its message, so printing it unchanged would let an argument drive
    // the terminal.
    ParseOutcome o = parse_command_line({"qvl", "\x1b]0;x\x07\xff"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(o.err.find('\xff'), std::string::npos);
    // In the place of a subcommand, a word that is not valid UTF-8 is reported as unknown, not as
    // an encoding error.
    EXPECT_NE(o.err.find("wasn't recognized"), std::string::npos);
}

// Help shown because a subcommand is missing goes to stderr with exit 2;
// asked-for help and the version go to stdout with exit 0.
TEST(Grammar, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* want;  // a fragment of the text, on stdout for 0, stderr for 2
    };
    auto w = words;
    // A vector without even a program name is treated like one with nothing after it. Asking for
    // help wins over missing arguments: `secret --help` needs no reference. In `help secret -h`
    // the option belongs to `help`, so the page shown is that of `help` and not of `secret`. The
    // version rows hold the exact text and have to change together with the program's version.
    const Case cases[] = {
        {w(""), 2, "Usage: qvl [OPTIONS] <COMMAND>"},
        {{}, 2, "Usage: qvl [OPTIONS] <COMMAND>"},
        {w("attachment"), 2, "Usage: qvl attachment [OPTIONS] <COMMAND>"},
        {w("--json attachment"), 2, "List or download attachments"},
        {w("access"), 2, "Usage: qvl access [OPTIONS] <COMMAND>"},
        {w("--help"), 0, "Quorvel CLI: break-glass vault access for humans and AI agents"},
        {w("-h"), 0, "Usage: qvl [OPTIONS] <COMMAND>"},
        {w("help"), 0, "Print this message or the help of the given subcommand(s)"},
        {w("help secret"), 0, "Usage: qvl secret [OPTIONS] <REFERENCE>"},
        {w("help attachment get"), 0, "Usage: qvl attachment get [OPTIONS] <REFERENCE> <ATTACHMENT>"},
        {w("attachment help get"), 0, "Attachment name or 1-based index from `qvl attachment list`"},
        {w("attachment help"), 0, "Usage: qvl attachment [OPTIONS] <COMMAND>"},
        {w("access help request"), 0, "Usage: qvl access request [OPTIONS] <REFERENCE>"},
        // `help` answers for itself, as a name and with the help option.
        {w("help help"), 0, "Usage: qvl help [OPTIONS] [<COMMAND>...]"},
        {w("help --help"), 0, "Usage: qvl help [OPTIONS] [<COMMAND>...]"},
        {w("help secret -h"), 0, "Usage: qvl help [OPTIONS] [<COMMAND>...]"},
        {w("attachment help help"), 0, "Usage: qvl attachment help [OPTIONS] [<COMMAND>...]"},
        {w("help attachment help"), 0, "Usage: qvl attachment help [OPTIONS] [<COMMAND>...]"},
        {w("secret --help"), 0, "Decrypt and print an asset's secret (requires unlock)"},
        {w("attachment get -h"), 0, "Decrypt and save one attachment (requires unlock)"},
        {w("create --help"), 0, "Usage: qvl create [OPTIONS] --team <TEAM> --name <NAME>"},
        {w("--json edit --help"), 0, "Usage: qvl edit [OPTIONS] <REFERENCE>"},
        {w("--version"), 0, "qvl 0.5.1\n"},
        {w("-V"), 0, "qvl 0.5.1\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        ParseOutcome o = parse_command_line(c.args);
        // There is no Cli for successful help either, so a caller has to look at exit_code to tell
        // help from a refusal.
        EXPECT_FALSE(o.cli.has_value()) << line;
        EXPECT_EQ(o.exit_code, c.exit_code) << line;
        // The exit code picks the stream that must hold the fragment; the other one has to be
        // completely empty, so no text is printed twice or split.
        const std::string& text = c.exit_code == 0 ? o.out : o.err;
        const std::string& other = c.exit_code == 0 ? o.err : o.out;
        EXPECT_NE(text.find(c.want), std::string::npos) << line << "\n" << text;
        EXPECT_EQ(other, "") << line;
    }
}

TEST(Grammar, HelpTextsOfThePartsAreShown) {
    // Returns stdout only. If the line were refused this would be empty, and the searches that
    // expect a text would fail.
    auto help = [](const std::string& line) { return parse_command_line(words(line)).out; };
    std::string unlock = help("unlock --help");
    // The visible options in declaration order, the default, and no hidden option.
    const char* order[] = {"--ttl <TTL> [default: 30m]", "--raw", "--passphrase-stdin", "--passphrase-file <PASSPHRASE_FILE>",
                           "--browser", "--no-browser", "--keyring <KEYRING>", "--team <TEAM>"};
    // Each search starts where the last one hit, so an option that is printed before its
    // predecessor in the array is not found.
    std::size_t at = 0;
    for (const char* o : order) {
        std::size_t found = unlock.find(o, at);
        // ASSERT, because with `at` set to npos each later search would fail too and bury the one
        // real cause.
        ASSERT_NE(found, std::string::npos) << o << "\n" << unlock;
        at = found;
    }
    // Hidden but still parsed: UnlockArguments below gives this option with and without a value.
    EXPECT_EQ(unlock.find("identity-file"), std::string::npos);
    // The range is help text only; the grammar itself lets a ttl of 9h through, as UnlockArguments
    // shows.
    EXPECT_NE(unlock.find("Lease lifetime, e.g. 30m, 2h (1m-8h)"), std::string::npos);

    std::string login = help("login --help");
    // The login command accepts --server, as LoginDoctorListRunbook checks, but its help must not
    // mention it.
    EXPECT_EQ(login.find("--server"), std::string::npos);
    EXPECT_NE(login.find("--scope <SCOPE> [default: read] [possible values: read, write]"), std::string::npos);

    std::string run = help("run --help");
    EXPECT_NE(run.find("--env <NAME=ASSET>"), std::string::npos);
    EXPECT_NE(run.find("--file <NAME=ASSET>"), std::string::npos);
    EXPECT_NE(run.find("Inherit the caller's environment, except QVL_* credentials. Default: OS essentials only"),
              std::string::npos);
    EXPECT_NE(run.find("-- <COMMAND>..."), std::string::npos);

    std::string access = help("access list --help");
    // This list spells auto_approved with an underscore, and the hyphenated form is among the
    // refused lines. Request types go the other way, with time-delay accepted and time_delay
    // refused.
    EXPECT_NE(access.find("[possible values: pending, approved, denied, expired, auto_approved]"), std::string::npos);

    std::string top = help("--help");
    EXPECT_NE(top.find("--profile <PROFILE>"), std::string::npos);
    EXPECT_NE(top.find("Profile to use (default: QVL_PROFILE, the current profile, or \"default\")"),
              std::string::npos);
    // Subcommands in their fixed order, `help` last.
    const char* subs[] = {"login", "logout", "status", "doctor", "run", "verify", "runbook", "unlock", "lock",
                          "teams", "list", "show", "secret", "attachment", "create", "edit", "access", "mcp", "help"};
    // The search starts at the heading, as short names such as "run" or "list" could also occur in
    // the text above it.
    at = top.find("Subcommands:");
    ASSERT_NE(at, std::string::npos);
    for (const char* s : subs) {
        // The line break, the indent and the space after the name pin down a whole entry: without
        // them "lock" would be found inside "unlock", and the order check would mean nothing.
        std::size_t found = top.find(std::string("\n  ") + s + " ", at);
        ASSERT_NE(found, std::string::npos) << s;
        at = found;
    }
}

TEST(Grammar, GlobalOptionsAtAnyDepth) {
    // The two options stand before the subcommand, between the levels, among the positional
    // arguments and at the end. With `run` they have to come before `--`, since what follows
    // belongs to the program.
    const char* lines[] = {
        "--json --profile work status",
        "status --json --profile work",
        "--profile work status --json",
        "--json attachment --profile work get ref 1",
        "attachment get --json ref --profile=work 1",
        "access request ref --json --profile work",
        "run --json --profile work -- prog",
        "--json unlock --profile work",
    };
    for (const char* line : lines) {
        Cli cli = parse_ok(line);
        EXPECT_TRUE(cli.json) << line;
        EXPECT_EQ(cli.profile, std::optional<std::string>("work")) << line;
    }
    Cli plain = parse_ok("status");
    EXPECT_FALSE(plain.json);
    // Absent, not an empty string, so that later code can tell "not given" from a given name.
    EXPECT_FALSE(plain.profile.has_value());
    // Counted from zero: login is 0, logout 1 and status 2, the order that the next test checks in
    // full.
    EXPECT_EQ(plain.command.index(), 2u);
}

TEST(Grammar, CommandVariantsInOrder) {
    // One smallest valid line for each command, in the order of the variant's alternatives, from
    // login at 0 to mcp at 17. A command added in the middle of the variant shifts those behind
    // it, so its line belongs at the same place here. `help` has no entry because it never yields
    // a Cli.
    const char* lines[] = {"login", "logout", "status", "doctor", "run -- p", "verify r", "runbook", "unlock", "lock",
                           "teams", "list", "show r", "secret r", "attachment list r", "create --team t --name n",
                           "edit r", "access list", "mcp"};
    for (std::size_t i = 0; i < std::size(lines); ++i) EXPECT_EQ(parse_ok(lines[i]).command.index(), i) << lines[i];
}

TEST(Grammar, LoginDoctorListRunbook) {
    auto login = command_of<cli::Login>("login");
    EXPECT_EQ(login.scope, "read");
    EXPECT_FALSE(login.server || login.name || login.no_browser);
    // A fresh parse replaces the whole struct, so nothing from the plain `login` above is carried
    // over.
    login = command_of<cli::Login>("login --server http://localhost:1 --scope write --name laptop --no-browser");
    EXPECT_EQ(login.server, std::optional<std::string>("http://localhost:1"));
    EXPECT_EQ(login.scope, "write");
    EXPECT_EQ(login.name, std::optional<std::string>("laptop"));
    EXPECT_TRUE(login.no_browser);

    auto doctor = command_of<cli::Doctor>("doctor --team ops --write");
    EXPECT_EQ(doctor.team, std::optional<std::string>("ops"));
    EXPECT_TRUE(doctor.write);

    // Only the first `=` separates the option from its value; the rest, `a=b`, is the search text.
    auto list = command_of<cli::List>("list --search=a=b");
    EXPECT_FALSE(list.team.has_value());
    EXPECT_EQ(list.search, std::optional<std::string>("a=b"));

    EXPECT_EQ(command_of<cli::Runbook>("runbook -o guide.md").output, std::filesystem::path("guide.md"));
    EXPECT_EQ(command_of<cli::Runbook>("runbook --output guide.md").output, std::filesystem::path("guide.md"));
    // A short option also takes its value in the same word: -oguide.md equals -o guide.md.
    EXPECT_EQ(command_of<cli::Runbook>("runbook -oguide.md").output, std::filesystem::path("guide.md"));
    EXPECT_FALSE(command_of<cli::Runbook>("runbook").output.has_value());
}

// Identifiers may begin with '-' unless the word spells an option of the command.
TEST(Grammar, ReferencesBeginningWithHyphen) {
    // Neither -abc nor --x-y is an option of show, so both are taken as the reference instead of
    // being refused as unknown.
    EXPECT_EQ(command_of<cli::Show>("show -abc").reference, "-abc");
    EXPECT_EQ(command_of<cli::Show>("show --x-y").reference, "--x-y");
    // A single hyphen is an ordinary word here.
    EXPECT_EQ(command_of<cli::Show>("show -").reference, "-");
    // After `--` everything is positional, whatever it looks like; the separator itself is dropped
    // and does not become the reference.
    EXPECT_EQ(command_of<cli::Verify>("verify -- --raw").reference, "--raw");
    // The name of a subcommand has no special meaning once another command has been chosen.
    EXPECT_EQ(command_of<cli::Show>("show list").reference, "list");

    auto secret = command_of<cli::Secret>("secret ID --raw");
    EXPECT_EQ(secret.reference, "ID");
    EXPECT_TRUE(secret.raw);
    // The known option is recognised first and the unknown hyphen word then fills the open place
    // of the reference.
    secret = command_of<cli::Secret>("secret --raw -ID");
    EXPECT_EQ(secret.reference, "-ID");
    secret = command_of<cli::Secret>("secret ID -o out --force");
    EXPECT_EQ(secret.output, std::filesystem::path("out"));
    EXPECT_TRUE(secret.force);
    EXPECT_FALSE(secret.export_);
    secret = command_of<cli::Secret>("secret ID --export");
    EXPECT_TRUE(secret.export_);

    auto edit = command_of<cli::EditArgs>("edit -id --name n");
    EXPECT_EQ(edit.reference, "-id");
    auto edit2 = parse_command_line(words("edit --name"));  // an option of edit keeps its meaning
    EXPECT_FALSE(edit2.cli.has_value());

    auto req = command_of<cli::AccessCommand>("access request -r --type dns");
    // Checked with ASSERT because std::get on the wrong alternative throws instead of returning.
    ASSERT_TRUE(std::holds_alternative<cli::AccessCommand::Request>(req.command));
    EXPECT_EQ(std::get<cli::AccessCommand::Request>(req.command).reference, "-r");
    auto dns = command_of<cli::AccessCommand>("access verify-dns -req1");
    EXPECT_EQ(std::get<cli::AccessCommand::VerifyDns>(dns.command).reference, "-req1");
}

TEST(Grammar, AttachmentSubcommands) {
    auto list = command_of<cli::AttachmentCommand>("attachment list -ref");
    ASSERT_TRUE(std::holds_alternative<cli::AttachmentCommand::List>(list.command));
    EXPECT_EQ(std::get<cli::AttachmentCommand::List>(list.command).reference, "-ref");

    struct Case {
        const char* line;
        const char* reference;
        const char* attachment;
        // nullopt means that -o was not given. "-" is passed through as text, and its meaning is
        // left to the command.
        std::optional<std::string> output;
        bool export_;
        bool force;
    };
    // In the row with `--`, the words behind it are the two positionals, so the attachment is
    // called "--force" and the flag stays false. Unlike `secret`, which refuses --force without
    // -o, `attachment get` accepts it alone. "list" after the reference is an attachment name,
    // although it is also a sibling subcommand.
    const Case cases[] = {
        {"attachment get ref 1", "ref", "1", std::nullopt, false, false},
        {"attachment get -ref -att", "-ref", "-att", std::nullopt, false, false},
        {"attachment get ref a -o -", "ref", "a", "-", false, false},
        {"attachment get ref a --output=-", "ref", "a", "-", false, false},
        {"attachment get ref a -o - --force", "ref", "a", "-", false, true},
        {"attachment get ref a --force", "ref", "a", std::nullopt, false, true},
        {"attachment get ref a --export", "ref", "a", std::nullopt, true, false},
        {"attachment get -o out -- -ref --force", "-ref", "--force", "out", false, false},
        {"attachment get ref list", "ref", "list", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        auto cmd = command_of<cli::AttachmentCommand>(c.line);
        // ASSERT ends the test at the first wrong command, since std::get on the next line depends
        // on it.
        ASSERT_TRUE(std::holds_alternative<cli::AttachmentCommand::Get>(cmd.command)) << c.line;
        const auto& g = std::get<cli::AttachmentCommand::Get>(cmd.command);
        EXPECT_EQ(g.reference, c.reference) << c.line;
        EXPECT_EQ(g.attachment, c.attachment) << c.line;
        EXPECT_EQ(g.output, c.output) << c.line;
        EXPECT_EQ(g.export_, c.export_) << c.line;
        EXPECT_EQ(g.force, c.force) << c.line;
    }
}

TEST(Grammar, UnlockArguments) {
    auto u = command_of<cli::UnlockArgs>("unlock");
    // The default is filled in by the parser, so the command gets a ttl in either case; it has to
    // agree with the "[default: 30m]" in the help.
    EXPECT_EQ(u.ttl, "30m");
    EXPECT_FALSE(u.raw || u.passphrase_stdin || u.browser || u.no_browser);
    EXPECT_FALSE(u.passphrase_file || u.keyring || u.team || u.identity_file);

    // --keyring and --team accept values that begin with a hyphen, as references do, while
    // --passphrase-file refuses `-x`.
    u = command_of<cli::UnlockArgs>("unlock --keyring -ring --team -t --ttl 2h --no-browser");
    EXPECT_EQ(u.keyring, std::optional<std::string>("-ring"));
    EXPECT_EQ(u.team, std::optional<std::string>("-t"));
    EXPECT_EQ(u.ttl, "2h");
    EXPECT_TRUE(u.no_browser);

    // --raw conflicts with --keyring and --team but not with the ways of giving a passphrase.
    u = command_of<cli::UnlockArgs>("unlock --raw --passphrase-stdin");
    EXPECT_TRUE(u.raw && u.passphrase_stdin);
    u = command_of<cli::UnlockArgs>("unlock --browser --no-browser --ttl 9h");
    // These two look opposed, yet the grammar lets them stand together and reports both.
    EXPECT_TRUE(u.browser && u.no_browser);
    EXPECT_EQ(u.ttl, "9h");  // judged by the unlock command, not here
    u = command_of<cli::UnlockArgs>("unlock --passphrase-file pw.txt");
    EXPECT_EQ(u.passphrase_file, std::filesystem::path("pw.txt"));

    // The removed option parses with and without a value.
    u = command_of<cli::UnlockArgs>("unlock --identity-file");
    // An optional within an optional: the outer one tells whether the option was given, the inner
    // one whether it had a value. A bare --identity-file gives an outer value around an empty
    // inner one.
    ASSERT_TRUE(u.identity_file.has_value());
    EXPECT_FALSE(u.identity_file->has_value());
    // The value is optional, so the parser has to take key.txt as the value and still read --raw
    // as an option of its own.
    u = command_of<cli::UnlockArgs>("unlock --identity-file key.txt --raw");
    ASSERT_TRUE(u.identity_file.has_value());
    EXPECT_EQ(*u.identity_file, std::optional<std::string>("key.txt"));
    EXPECT_TRUE(u.raw);
    // The byte is not valid UTF-8 but is kept as it came, whereas a --ttl with a broken byte is
    // refused.
    Cli raw = parse_ok(std::vector<std::string>{"qvl", "unlock", "--identity-file=\xff"});
    EXPECT_EQ(std::get<cli::UnlockArgs>(raw.command).identity_file, std::optional<std::string>("\xff"));
}

TEST(Grammar, RunArguments) {
    auto r = command_of<cli::RunArgs>("run -- prog --flag -x");
    // The first `--` is dropped, and the words after it are copied unchanged and in order.
    EXPECT_EQ(r.command, (std::vector<std::string>{"prog", "--flag", "-x"}));
    EXPECT_TRUE(r.env.empty() && r.file.empty());
    EXPECT_FALSE(r.inherit_env);

    r = command_of<cli::RunArgs>("run --env B=b --file F=f --env A=a --inherit-env -- prog -- --json --help");
    // Repeated options are collected in the order given, not sorted: B stays before A. The --file
    // entry between them goes to its own list.
    EXPECT_EQ(r.env, (std::vector<std::string>{"B=b", "A=a"}));
    EXPECT_EQ(r.file, (std::vector<std::string>{"F=f"}));
    EXPECT_TRUE(r.inherit_env);
    // Only the first `--` separates. The second one, and the --json and --help after it, are
    // arguments for the program and neither set the global option nor ask for help.
    EXPECT_EQ(r.command, (std::vector<std::string>{"prog", "--", "--json", "--help"}));

    // The grammar does not look into NAME=ASSET, so an entry without `=` reaches the run command
    // as it was typed.
    EXPECT_EQ(command_of<cli::RunArgs>("run --env noequals -- p").env, (std::vector<std::string>{"noequals"}));

    // Words after `--` are passed on as raw bytes.
    Cli cli = parse_ok(std::vector<std::string>{"qvl", "run", "--", "prog", "\xff\xfe", ""});
    // The UTF-8 check covers the value of --env but not these words, and an empty argument is kept
    // rather than dropped.
    EXPECT_EQ(std::get<cli::RunArgs>(cli.command).command, (std::vector<std::string>{"prog", "\xff\xfe", ""}));
    EXPECT_FALSE(cli.json);
}

TEST(Grammar, CreateArguments) {
    auto c = command_of<cli::CreateArgs>("create --team t --name n");
    EXPECT_EQ(c.team, "t");
    EXPECT_EQ(c.name, "n");
    // Options that take a value are empty optionals and flags are false, so one condition covers
    // both kinds.
    EXPECT_FALSE(c.website || c.instructions_file || c.secret_file || c.secret_stdin);
    EXPECT_TRUE(c.attach.empty());

    c = command_of<cli::CreateArgs>("create --team t --name n --attach a --attach b --instructions-file - --secret-stdin");
    // Each --attach adds one path, in the order given.
    EXPECT_EQ(c.attach, (std::vector<std::filesystem::path>{"a", "b"}));
    EXPECT_EQ(c.instructions_file, std::optional<std::string>("-"));
    EXPECT_TRUE(c.secret_stdin);

    // Empty text is allowed for --team and --website, while an empty value is refused for options
    // that take a path, such as --attach and edit's --secret-file.
    Cli cli = parse_ok(std::vector<std::string>{"qvl", "create", "--team", "", "--name", "n", "--website", "",
                                                "--secret-file", "s\xff"});
    const auto& raw = std::get<cli::CreateArgs>(cli.command);
    EXPECT_EQ(raw.team, "");
    EXPECT_EQ(raw.website, std::optional<std::string>(""));
    // Paths may hold bytes that are not UTF-8, so this value comes through unchanged.
    EXPECT_EQ(raw.secret_file, std::filesystem::path("s\xff"));
}

TEST(Grammar, EditArguments) {
    auto e = command_of<cli::EditArgs>("edit ref");
    EXPECT_EQ(e.reference, "ref");
    // An edit that names no change at all still parses; the grammar demands nothing but the
    // reference.
    EXPECT_FALSE(e.name || e.website || e.instructions_file || e.secret_file || e.expected_updated_at);
    EXPECT_FALSE(e.secret_stdin || e.clear_secret);
    EXPECT_TRUE(e.attach.empty() && e.remove_attachment.empty());

    e = command_of<cli::EditArgs>(
        "edit ref --attach a.txt --attach b.pdf --attach c,d --remove-attachment x --remove-attachment y "
        "--remove-attachment x --secret-stdin --instructions-file - --expected-updated-at 2024-01-01T00:00:00Z");
    // The comma is part of a file name: `c,d` stays one path and is not split in two.
    EXPECT_EQ(e.attach, (std::vector<std::filesystem::path>{"a.txt", "b.pdf", "c,d"}));
    // Duplicates are kept too, so x appears twice; the parser does not merge repeated values.
    EXPECT_EQ(e.remove_attachment, (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_TRUE(e.secret_stdin);
    EXPECT_EQ(e.instructions_file, std::optional<std::string>("-"));
    // Kept as text; its form is not checked or converted in this result.
    EXPECT_EQ(e.expected_updated_at, std::optional<std::string>("2024-01-01T00:00:00Z"));

    Cli cli = parse_ok(std::vector<std::string>{"qvl", "edit", "ref", "--website=", "--clear-secret"});
    const auto& cleared = std::get<cli::EditArgs>(cli.command);
    // Present but empty, which differs from the absent website in the plain edit above and lets
    // the command see that an empty value was asked for.
    EXPECT_EQ(cleared.website, std::optional<std::string>(""));
    EXPECT_TRUE(cleared.clear_secret);
}

TEST(Grammar, AccessAndMcpArguments) {
    // The Request is taken out of a temporary command, so `auto` has to make it a value; a
    // reference would dangle after this line.
    auto req = std::get<cli::AccessCommand::Request>(command_of<cli::AccessCommand>("access request ref").command);
    EXPECT_EQ(req.reference, "ref");
    EXPECT_EQ(req.request_type, "standard");
    EXPECT_FALSE(req.domain.has_value());
    EXPECT_FALSE(req.business_hours);

    // The grammar ties none of these to a certain type: a domain goes with `standard` and business
    // hours with `dns`.
    const char* accepted[] = {
        "access request ref --type dns",
        "access request ref --domain example.com --type standard",
        "access request ref --business-hours --type dns",
        "access request ref --type=time-delay --business-hours",
    };
    // parse_ok records a refusal itself, so its result is not needed.
    for (const char* line : accepted) parse_ok(line);
    req = std::get<cli::AccessCommand::Request>(
        command_of<cli::AccessCommand>("access request ref --type time-delay --business-hours --domain d").command);
    EXPECT_EQ(req.request_type, "time-delay");
    EXPECT_TRUE(req.business_hours);
    EXPECT_EQ(req.domain, std::optional<std::string>("d"));

    // Without --status there is no filter value at all, not a default one.
    EXPECT_FALSE(std::get<cli::AccessCommand::List>(command_of<cli::AccessCommand>("access list").command).status);
    EXPECT_EQ(std::get<cli::AccessCommand::List>(command_of<cli::AccessCommand>("access list --status auto_approved").command)
                  .status,
              std::optional<std::string>("auto_approved"));

    auto mcp = command_of<cli::McpArgs>("mcp");
    // Both permissions are off and both directories unset unless asked for.
    EXPECT_FALSE(mcp.allow_write || mcp.allow_reveal || mcp.export_dir || mcp.attach_root);
    // The export directory does not have to exist for the line to parse; the path is just stored.
    mcp = command_of<cli::McpArgs>("mcp --attach-root /tmp/x --export-dir /no/such/dir --allow-reveal");
    EXPECT_EQ(mcp.attach_root, std::filesystem::path("/tmp/x"));
    EXPECT_EQ(mcp.export_dir, std::filesystem::path("/no/such/dir"));
    EXPECT_TRUE(mcp.allow_reveal);
    // One permission does not bring the other: --allow-reveal leaves allow_write false.
    EXPECT_FALSE(mcp.allow_write);
}
