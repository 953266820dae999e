// The reveal rules that need no service: viewer access, the not-recipient
// advice, attachment selectors and destinations, the listing match, and the
// terminal-safe writers of revealed text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assets/attachment.hpp"
#include "assets/reveal.hpp"
#include "fsx_test_support.hpp"
#include "platform/secure.hpp"
#include "text/output.hpp"

namespace qvl {
namespace {

using namespace test;
using assets::MessageAudience;

// An unset `va` is a different state from one with canView false: check_view_access must let the
// first pass and refuse the second.
api::Asset asset_with(std::optional<api::ViewerAccess> va, bool needsMigration = false) {
    api::Asset a;
    a.id = "asset_1";
    a.teamId = "team_1";
    a.name = "Prod DB";
    a.viewerAccess = std::move(va);
    a.needsMigration = needsMigration;
    return a;
}

api::ViewerAccess access(bool canView, bool pending, std::optional<std::string> reason = std::nullopt,
                         bool isRecipient = false) {
    api::ViewerAccess va;
    va.canView = canView;
    va.reason = std::move(reason);
    va.isRecipient = isRecipient;
    if (pending) va.pendingRequest = api::PendingRequest{"areq_1", "standard", "pending", {}, {}, {}};
    return va;
}

// For the same pending asset the audience changes just the hint: a terminal user is pointed to a
// qvl command, while both agent audiences get the name of a tool to call.
TEST(RevealAccess, RefusalsByAudience) {
    struct Case {
        const char* name;
        api::Asset asset;
        MessageAudience audience;
        const char* code;  // nullptr: allowed
        int exit;
        const char* message;
        // Null demands that the error carries no hint at all, which is not the same as an empty
        // one.
        const char* hint;
    };
    const char* legacy =
        "This asset uses the legacy vault format. Open it in the Quorvel web app to migrate it, then retry.";
    // The legacy row has both needsMigration set and canView false, so expecting "error" with exit
    // 1, and not access_denied with exit 5, fixes the migration check as the first one. A reason
    // replaces the stock message and keeps its spaces and newline.
    const Case cases[] = {
        {"no viewer access", asset_with(std::nullopt), MessageAudience::Terminal, nullptr, 0, "", ""},
        {"can view", asset_with(access(true, false)), MessageAudience::Agent, nullptr, 0, "", ""},
        {"legacy before access", asset_with(access(false, false), true), MessageAudience::Terminal, "error", 1, legacy,
         nullptr},
        {"pending, terminal", asset_with(access(false, true)), MessageAudience::Terminal, "access_pending", 5,
         "You cannot view this asset's secret.", "An access request is pending; run `qvl show` for details."},
        {"pending, agent", asset_with(access(false, true)), MessageAudience::Agent, "access_pending", 5,
         "You cannot view this asset's secret.",
         "An access request is pending; call get_asset for its approval time or DNS details."},
        {"pending, agent with reveal", asset_with(access(false, true)), MessageAudience::AgentWithReveal,
         "access_pending", 5, "You cannot view this asset's secret.",
         "An access request is pending; call get_asset for its approval time or DNS details."},
        {"denied with reason, terminal", asset_with(access(false, false, "  Ask Bob.\n")), MessageAudience::Terminal,
         "access_denied", 5, "  Ask Bob.\n", "Run `qvl access request <asset>` if you are a Successor."},
        {"denied, agent", asset_with(access(false, false)), MessageAudience::AgentWithReveal, "access_denied", 5,
         "You cannot view this asset's secret.", "Call request_access if the user is a Successor."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Allowed rows end here: there is no error to inspect, and their null `code` must not
        // reach the string comparison below.
        if (c.code == nullptr) {
            EXPECT_NO_THROW(assets::check_view_access(c.asset, c.audience));
            continue;
        }
        CliError e = error_of([&] { assets::check_view_access(c.asset, c.audience); });
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.exit_code(), c.exit);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.hint, c.hint ? std::optional<std::string>(c.hint) : std::nullopt);
        EXPECT_FALSE(e.has_details());
        EXPECT_FALSE(e.status);
    }
}

// The advice travels in the hint: added after an existing hint with one space between, or used as
// the hint when there was none. It goes with the locked and decrypt_failed errors unless the
// viewer is known to be a recipient, so missing viewer access gets it too.
TEST(RevealAccess, NotRecipientAdvice) {
    const std::string advice = assets::kNotRecipientHint;
    const CliError locked = locked_error("The vault is locked.");
    const CliError decrypt(ErrorKind::General, "decrypt_failed", "x");
    const CliError tampered(ErrorKind::General, "tampered", "x");
    struct Case {
        const char* name;
        CliError error;
        std::optional<api::ViewerAccess> va;
        std::optional<std::string> hint;
    };
    // The second and third rows differ just in isRecipient; being able to view the asset does not
    // hold the advice back.
    const Case cases[] = {
        {"locked, no viewer access", locked, std::nullopt, std::string(kUnlockHint) + " " + advice},
        {"locked, not a recipient", locked, access(true, false), std::string(kUnlockHint) + " " + advice},
        {"locked, a recipient", locked, access(true, false, std::nullopt, true), std::string(kUnlockHint)},
        {"decrypt failed without hint", decrypt, std::nullopt, advice},
        {"other codes untouched", tampered, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliError e = assets::add_not_recipient_hint(c.error, asset_with(c.va));
        EXPECT_EQ(e.hint, c.hint);
        EXPECT_EQ(e.code, c.error.code);
        EXPECT_EQ(e.message, c.error.message);
        EXPECT_EQ(e.kind, c.error.kind);
    }
}

TEST(RevealExport, SpansLeasesError) {
    CliError e = assets::export_spans_leases_error();
    EXPECT_EQ(e.code, "export_spans_leases");
    EXPECT_EQ(e.exit_code(), 1);
    EXPECT_TRUE(e.message.ends_with("Nothing was exported."));
    EXPECT_TRUE(e.hint->ends_with("Reading it in memory (read_secret) still works."));
}

// A selector is an exact name or a 1-based position, so "1" gives index 0. A position may have
// white space around it and one leading plus; zero, negatives, fractions and numbers past the end
// are refused.
TEST(AttachmentSelect, ByNameThenPosition) {
    const std::vector<std::string> names = {"a.txt", "2"};
    const std::string listed = ". Available: 1. a.txt, 2. 2";
    struct Case {
        std::string selector;
        std::optional<std::size_t> index;  // nothing: refused
        std::string quoted;
    };
    // 18446744073709551617 is 2^64 + 1. A 64-bit parse that wrapped round would read it as 1 and
    // pick a.txt, so the refusal proves that overflow is noticed.
    const Case cases[] = {
        {"2", 1, ""},  // the name "2" wins over the second position
        {"a.txt", 0, ""},
        {"1", 0, ""},
        {" 1 ", 0, ""},
        {"\u3000+1\n", 0, ""},  // Unicode white space around it
        {"+1", 0, ""},
        {"0", std::nullopt, "\"0\""},
        {"-1", std::nullopt, "\"-1\""},
        {"3", std::nullopt, "\"3\""},
        {"1.0", std::nullopt, "\"1.0\""},
        {"+", std::nullopt, "\"+\""},
        {"++1", std::nullopt, "\"++1\""},
        {"18446744073709551617", std::nullopt, "\"18446744073709551617\""},
        {" a.txt", std::nullopt, "\" a.txt\""},  // names are not trimmed
        {"x\"\t", std::nullopt, "\"x\\\"\\t\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        if (c.index) {
            EXPECT_EQ(assets::select_attachment(names, c.selector), *c.index);
            continue;
        }
        CliError e = error_of([&] { assets::select_attachment(names, c.selector); });
        EXPECT_EQ(e.code, "usage");
        EXPECT_EQ(e.exit_code(), 2);
        // The selector is echoed in quotes with escapes, so a tab in it shows as \t and does not
        // reach the terminal raw.
        EXPECT_EQ(e.message, "No attachment " + c.quoted + listed);
        EXPECT_FALSE(e.hint);
    }
    EXPECT_EQ(error_of([] { assets::select_attachment({}, "1"); }).message, "No attachment \"1\". Available: none");
}

// Runs `f` with the current directory set to `dir`.
template <class F>
auto in_directory(const fs::path& dir, F f) {
    // The current directory belongs to the whole process, so it has to be put back even when `f`
    // throws. `saved` is read when `restore` is built, which must happen before the switch below;
    // the destructor runs after the result of `f` is made.
    struct Restore {
        fs::path saved = fs::current_path();
        ~Restore() { fs::current_path(saved); }
    } restore;
    fs::current_path(dir);
    return f();
}

// The arguments are the output path, the managed export flag, the force flag and the attachment's
// listed name. The managed flag wins over a given path, and "-" means standard output.
TEST(AttachmentDestination, PathsAreCheckedBeforeFetching) {
    TempDir d;
    fs::create_directory(d / "out");
    write_file(d / "taken.bin", "old");
    using assets::attachment_destination;
    // std::get throws when another alternative is held, so a destination of the wrong kind fails
    // the test.
    auto path_of = [](const assets::AttachmentDestination& dest) { return std::get<fs::path>(dest); };

    EXPECT_TRUE(std::holds_alternative<assets::ToManagedExport>(attachment_destination("x", true, false, "a")));
    EXPECT_TRUE(std::holds_alternative<assets::ToStdout>(attachment_destination("-", false, false, "a")));
    // An existing directory as output takes its file name from the listed one: "../" is dropped,
    // and the control character and "?" each become "_", which keeps the result inside `out`.
    EXPECT_EQ(path_of(attachment_destination((d / "out").string(), false, false, "../r\x01port?.pdf")),
              d / "out" / "r_port_.pdf");
    // The listed name "..." would be unusable, but it does not matter once the output names a
    // file.
    EXPECT_EQ(path_of(attachment_destination((d / "new.bin").string(), false, false, "...")), d / "new.bin");
    EXPECT_EQ(path_of(attachment_destination((d / "taken.bin").string(), false, true, "a")), d / "taken.bin");
    // Without an output path the listed name is used, relative to the current directory. It is
    // trimmed first, and the underscore is put in front because "con" is a reserved device name on
    // Windows.
    EXPECT_EQ(in_directory(d.path(), [&] { return path_of(attachment_destination(std::nullopt, false, false, " con.txt ")); }),
              "_con.txt");

    struct Refusal {
        const char* name;
        std::optional<std::string> output;
        std::string listed;
        std::string message;
    };
    const Refusal refusals[] = {
        {"default name sanitises to nothing", std::nullopt, " .. ",
         "The attachment name is not a usable file name; pass -o PATH"},
        {"directory and no usable name", (d / "out").string(), "/",
         "The attachment name is not a usable file name; pass a file path"},
        {"existing file without --force", (d / "taken.bin").string(), "a",
         (d / "taken.bin").string() + " already exists; pass --force to replace it"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // The row without an output path depends on the current directory, so each refusal runs
        // inside the temporary one.
        CliError e = in_directory(d.path(), [&] { return error_of([&] { attachment_destination(r.output, false, false, r.listed); }); });
        EXPECT_EQ(e.code, "usage");
        EXPECT_EQ(e.message, r.message);
    }
}

TEST(AttachmentListing, DecryptedMustMatchTheListing) {
    assets::RevealedContent revealed;
    revealed.content.content.attachments.push_back({"a.txt", "", secret_bytes("A")});
    revealed.content.content.attachments.push_back({"b.txt", "", secret_bytes("B")});
    EXPECT_EQ(assets::listed_attachment(revealed, {"a.txt", "b.txt"}, 1, MessageAudience::Agent).bytes,
              secret_bytes("B"));
    // "B.txt" differs from "b.txt" in case alone, so names must match exactly. In the second row
    // index 2 lies past the two decrypted attachments and has to be refused, not read.
    const std::pair<std::vector<std::string>, std::size_t> changed[] = {
        {{"a.txt", "B.txt"}, 1},                // renamed
        {{"a.txt", "b.txt", "c.txt"}, 2},       // fewer decrypted than listed
    };
    // The command line says to retry; an agent is told which tool lists them again.
    const std::pair<MessageAudience, const char*> wordings[] = {
        {MessageAudience::Terminal, "The attachments changed since they were listed; retry."},
        {MessageAudience::Agent, "The attachments changed; call get_asset again."},
        {MessageAudience::AgentWithReveal, "The attachments changed; call get_asset again."},
    };
    for (const auto& [names, index] : changed) {
        for (const auto& [audience, message] : wordings) {
            CliError e = error_of([&] { assets::listed_attachment(revealed, names, index, audience); });
            EXPECT_EQ(e.code, "asset_changed");
            EXPECT_EQ(e.exit_code(), 6);
            EXPECT_EQ(e.message, message);
        }
    }
}

// append_json_string writes into a SecretString, and its result must equal the ordinary JSON
// writer's byte for byte, quotes included, for control, bidirectional and non-ASCII characters as
// well as empty text.
TEST(RevealText, SecretJsonStringMatchesPrintedJson) {
    // The oracle is the JSON writer behind print_json.
    const std::string texts[] = {
        "plain", "quote\" back\\slash", "\b\f\n\r\t\x01\x1f", "del\x7f c1\xc2\x85\xc2\x9f",
        "bidi \u202e\u2066\u200f\u061c", "emoji \U0001F600 \u00e9 \uFFFD", "",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        SecretString out;
        append_json_string(out, t);
        EXPECT_EQ(out.view(), dump_json(nlohmann::json(t)));
    }
}

TEST(RevealText, TerminalSanitising) {
    struct Case {
        std::string in;
        std::string out;
        bool replaced;
    };
    // Tab and newline pass through. Replacement goes by character, not by byte: "\r", "\x7f" and
    // the two-byte "\xc2\x9b" make three marks. The flag reports a substitution, so a U+FFFD that
    // was already in the text leaves it false.
    const Case cases[] = {
        {"pa55 w\u00f6rd\twith\nlines", "pa55 w\u00f6rd\twith\nlines", false},
        {"\x1b[31mred", "\uFFFD[31mred", true},
        {"abc\u202edef", "abc\uFFFDdef", true},
        {"\r\x7f\xc2\x9b", "\uFFFD\uFFFD\uFFFD", true},
        {"literal \uFFFD", "literal \uFFFD", false},
        {"bad \xff", "bad \uFFFD", true},
    };
    for (const auto& c : cases) {
        SecretString out;
        EXPECT_EQ(sanitize_secret_text(c.in, out), c.replaced) << c.in;
        EXPECT_EQ(out.view(), c.out);
    }
}

}  // namespace
}  // namespace qvl
