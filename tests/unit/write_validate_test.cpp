// Write validation: names, websites, instructions, attachment files, names,
// counts and the request budget; recipients and keyring generations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/session.hpp"
#include "fsx_test_support.hpp"
#include "instructions/instructions.hpp"
#include "lease_test_support.hpp"
#include "write/recipients.hpp"
#include "write/validate.hpp"

namespace qvl {
namespace {

using namespace test;
using namespace write;

// Checks the rules that user input must meet before an asset is written, and the exact messages
// and exit codes of refusals. The validators are called directly, and error_of hands back the
// CliError that a refusal throws. In the attachment tests, kept_attachments first works out what
// stays on the asset, and its result then feeds the name, count and size checks. The keyring tests
// put a lease file in a temporary configuration directory and compare it with the recipients the
// service lists.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// One code point in four UTF-8 bytes, which tells the ways of counting apart: 127 copies are 508
// bytes but 254 UTF-16 units.
constexpr const char* kEmoji = "\xF0\x9F\x94\x91";  // U+1F511, two UTF-16 units

// The limit is 255 units, so 128 emoji are refused at 256 although they are only 128 code points.
// Trimming comes before counting and covers Unicode spaces such as U+3000 and U+00A0, so a padded
// name of 255 letters passes and comes back without its padding.
TEST(WriteValidate, AssetNamesCountUtf16UnitsOfTheTrimmedName) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> result;  // none: refused
    } cases[] = {
        {"255 ASCII", std::string(255, 'a'), std::string(255, 'a')},
        {"256 ASCII", std::string(256, 'a'), std::nullopt},
        {"127 astral (254 units)", repeat(kEmoji, 127), repeat(kEmoji, 127)},
        {"128 astral (256 units)", repeat(kEmoji, 128), std::nullopt},
        {"254 + one astral", std::string(254, 'a') + kEmoji, std::nullopt},
        {"trimmed first", " \t\n" + std::string(255, 'a') + "\u3000", std::string(255, 'a')},
        {"empty", "", std::nullopt},
        {"only white space", " \u00a0\t", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.result) {
            EXPECT_EQ(validate_asset_name(c.name), *c.result);
        } else {
            CliError e = error_of([&] { validate_asset_name(c.name); });
            EXPECT_EQ(e.message, "Asset names must be 1-255 characters");
            EXPECT_EQ(e.exit_code(), 2);
        }
    }
}

TEST(WriteValidate, Websites) {
    // The prefix has 20 characters, so this URL is exactly 2048 long, the longest accepted; the
    // case with one more letter is refused.
    const std::string long_ok = "https://example.com/" + std::string(2048 - 20, 'a');
    struct Case {
        std::string given;
        std::optional<std::string> result;
        // Needed beside the result because an absent result is also a valid outcome: blank input
        // means no website and raises no error.
        bool refused;
    } cases[] = {
        {"   ", std::nullopt, false},
        {" https://example.com/a ", "https://example.com/a", false},
        {"HTTPS://Example.COM/Path", "HTTPS://Example.COM/Path", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {long_ok, long_ok, false},
        {long_ok + "a", std::nullopt, true},
        {"ftp://example.com", std::nullopt, true},
        {"mailto:a@example.com", std::nullopt, true},
        {"example.com", std::nullopt, true},
        {"https://", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.substr(0, 60));
        if (c.refused) {
            CliError e = error_of([&] { validate_website(c.given); });
            EXPECT_EQ(e.message, "Website must be an http:// or https:// URL");
            EXPECT_EQ(e.exit_code(), 2);
        } else {
            EXPECT_EQ(validate_website(c.given), c.result);
        }
    }
}

TEST(WriteValidate, InstructionsKeepNoticesAndCountTheHtml) {
    std::vector<std::string> warnings;
    // Blank text counts as no instructions at all, so there is neither HTML nor a notice.
    EXPECT_FALSE(validate_instructions(" \n\t ", warnings));
    EXPECT_TRUE(warnings.empty());

    auto html = validate_instructions("| a | b |\n|---|---|\n| 1 | 2 |\n\n![x](https://e/x.png)\n", warnings);
    ASSERT_TRUE(html);
    EXPECT_EQ(warnings, (std::vector<std::string>{kTableNotice, kImageNotice}));

    // Markdown under the limit whose HTML is over it: each "&" becomes "&amp;".
    warnings.clear();
    // The input is 300009 bytes, well under 1048576, but the ampersands alone become 1500000 bytes
    // of HTML. The limit therefore has to be tested after conversion.
    const std::string amps = "<b>x</b> " + std::string(300000, '&');
    CliError e = error_of([&] { validate_instructions(amps, warnings); });
    EXPECT_EQ(e.message, "Instructions exceed the 1 MiB limit");
    EXPECT_EQ(e.exit_code(), 2);
    // The notice is already in the list when the size check throws, so a caller sees it even for
    // refused text.
    EXPECT_EQ(warnings, std::vector<std::string>{kRawHtmlNotice});
}

TEST(WriteValidate, MimeTypesByLastExtension) {
    // The text after the last dot decides, with ASCII case ignored, so archive.tar.gz is looked up
    // as gz. A leading dot counts too, which makes .key a key file. A missing, empty or unlisted
    // extension falls back to application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"REPORT.PDF", "application/pdf"},       {"archive.tar.gz", "application/gzip"},
        {"Makefile", "application/octet-stream"}, {"notes.", "application/octet-stream"},
        {".key", "application/x-pem-file"},      {".txt", "text/plain"},
        {"a.YML", "application/yaml"},           {"x.jpeg", "image/jpeg"},
        {"x.tgz", "application/gzip"},           {"db.sql", "application/sql"},
        {"x.Md", "text/plain"},                  {"x.docx", "application/octet-stream"},
        {"x.p\xC3\x89M", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_STREQ(mime_type_for_name(name), type) << name;
}

// A trailing slash or a final "/." is ignored, so the directory before it supplies the name. A
// path that ends in "..", or has nothing but a root or a dot, is refused.
TEST(WriteValidate, AttachmentFileNames) {
    EXPECT_EQ(attachment_file_name("dir/notes.txt"), "notes.txt");
    EXPECT_EQ(attachment_file_name("dir/sub/"), "sub");
    EXPECT_EQ(attachment_file_name("dir/sub/."), "sub");
    // The byte FF is not valid UTF-8 and is replaced by U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(attachment_file_name("a\xFF.txt"), "a\xEF\xBF\xBD.txt");
    for (const char* p : {"/", "..", "dir/..", ".", ""}) {
        CliError e = error_of([&] { attachment_file_name(p); });
        EXPECT_EQ(e.message, std::string(p) + " has no file name");
        EXPECT_EQ(e.exit_code(), 2);
    }
}

std::vector<api::AttachmentMeta> metas(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
    std::vector<api::AttachmentMeta> out;
    for (const auto& [name, size] : list) out.push_back({name, "text/plain", size});
    return out;
}

// The elements are pointers, so the attachments they refer to must outlive the kept list.
std::vector<std::string> names_of(const KeptAttachments& kept) {
    std::vector<std::string> out;
    for (const auto* a : kept) out.push_back(a->name);
    return out;
}

// Each name in the removal list takes out one attachment, the earliest still left. With "a" given
// once, the entry of size 1 goes and the one of size 3 stays; given twice, both go. A name that
// matches nothing, like "zz", is ignored.
TEST(WriteValidate, KeptAttachmentsRemoveTheFirstOfEachName) {
    auto all = metas({{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}});
    EXPECT_EQ(names_of(kept_attachments(all, {"a"})), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(kept_attachments(all, {"a"})[1]->size, 3u);
    EXPECT_EQ(names_of(kept_attachments(all, {"a", "a", "zz"})), (std::vector<std::string>{"b", "c"}));
}

TEST(WriteValidate, AttachmentNamesAndCount) {
    std::vector<api::AttachmentMeta> twenty;
    // Fills the asset to its limit of 20, so a single new name makes 21 and is refused, while
    // adding nothing still passes.
    for (int i = 0; i < 20; ++i) twenty.push_back({"f" + std::to_string(i), "", 1});
    const auto kept20 = kept_attachments(twenty, {});
    CliError e = error_of([&] { check_attachment_names({"new"}, kept20); });
    EXPECT_EQ(e.message, "An asset can have at most 20 attachments; this would make 21");
    EXPECT_NO_THROW(check_attachment_names({}, kept20));

    auto kept = metas({{"a.txt", 1}});
    const std::string twice =
        "An attachment named \"b.txt\" already exists or is listed twice; remove it first or rename the file";
    // A repeat within the new names and a clash with a kept attachment give the same message,
    // which is why its wording covers both.
    EXPECT_EQ(error_of([&] { check_attachment_names({"b.txt", "b.txt"}, kept_attachments(kept, {})); }).message, twice);
    EXPECT_EQ(error_of([&] { check_attachment_names({"a.txt"}, kept_attachments(kept, {})); }).message,
              "An attachment named \"a.txt\" already exists or is listed twice; remove it first or rename the file");
    // Removing an attachment in the same request frees its name for the new file.
    EXPECT_NO_THROW(check_attachment_names({"a.txt"}, kept_attachments(kept, {"a.txt"})));
    // Names compare byte for byte.
    EXPECT_NO_THROW(check_attachment_names({"A.txt"}, kept_attachments(kept, {})));

    std::vector<vault::AttachmentContent> have, added;
    have.push_back({"x\"y", "", {}});
    added.push_back({"x\"y", "", {}});
    // A quote inside the name is escaped in the message, so the quoted name stays unambiguous.
    EXPECT_EQ(error_of([&] { check_new_attachment_names(have, added); }).message,
              "An attachment named \"x\\\"y\" already exists; remove it first or rename the file");
}

struct AttachmentFiles : ::testing::Test {
    TempDir dir;
    // Creates a file of exactly the given size in the fixture's directory, so size limits can be
    // tested to the byte.
    fs::path file(const std::string& name, std::size_t size) {
        write_file(dir / name, std::string(size, 'x'));
        return dir / name;
    }
};

TEST_F(AttachmentFiles, SizeLimitTypeAndErrors) {
    // 10485760 bytes is 10 * 1024 * 1024, the largest file accepted. The type comes from the name
    // alone, since the content is just a run of x, and an empty file is allowed.
    auto files = read_attachment_files({file("exact.PDF", 10485760), file("empty", 0)}, {});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "exact.PDF");
    EXPECT_EQ(files[0].type, "application/pdf");
    EXPECT_EQ(files[0].bytes.size(), 10485760u);
    EXPECT_EQ(files[1].type, "application/octet-stream");

    const fs::path big = file("big.bin", 10485761);
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        {big, big.string() + " exceeds the 10 MiB attachment limit"},
        {dir.path(), dir.path().string() + " is not a regular file"},
        {dir / "missing.txt", "Cannot read " + (dir / "missing.txt").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CliError e = error_of([&] { read_attachment_files({c.path}, {}); });
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.exit_code(), 2);
    }
    // Names are checked before any file is opened.
    CliError e = error_of([&] { read_attachment_files({dir / "missing.txt", dir / "sub/missing.txt"}, {}); });
    // Both paths are missing and end in the same file name. Had a file been opened first, the
    // message would be "Cannot read" instead.
    EXPECT_NE(e.message.find("listed twice"), std::string::npos) << e.message;
}

TEST_F(AttachmentFiles, BudgetLeftByKeptAttachments) {
    const std::uint64_t mib = 1024 * 1024;
    // Six kept attachments of 10 MiB leave 4 MiB of the 64: a 5 MiB file is refused, while 4 MiB
    // fits exactly and an empty file beside it costs nothing.
    auto kept60 = metas({{"k1", 10 * mib}, {"k2", 10 * mib}, {"k3", 10 * mib}, {"k4", 10 * mib}, {"k5", 10 * mib},
                         {"k6", 10 * mib}});
    const std::string limit = "The attachments exceed the 64 MiB request limit; attach fewer or smaller files";
    EXPECT_EQ(error_of([&] { read_attachment_files({file("five", 5 * mib)}, kept_attachments(kept60, {})); }).message,
              limit);
    EXPECT_EQ(read_attachment_files({file("four", 4 * mib), file("none", 0)}, kept_attachments(kept60, {})).size(), 2u);

    // The kept attachments alone are over the limit. The budget must then stop at zero, because an
    // unsigned 64 - 70 would wrap to a huge allowance; one byte is refused and an empty file still
    // passes.
    auto kept_over = metas({{"huge", 70 * mib}});
    EXPECT_EQ(error_of([&] { read_attachment_files({file("one", 1)}, kept_attachments(kept_over, {})); }).message,
              limit);
    EXPECT_EQ(read_attachment_files({file("zero", 0)}, kept_attachments(kept_over, {})).size(), 1u);

    // A failed charge leaves the budget as it was.
    std::uint64_t remaining = 3;
    vault::AttachmentContent four{"f", "", SecretBytes(4, 1)};
    EXPECT_THROW(charge_request_budget(remaining, four), CliError);
    EXPECT_EQ(remaining, 3u);
}

// ---- recipients ----------------------------------------------------------------

api::Recipients listed(std::vector<api::Recipient> list, std::vector<std::string> missing = {}) {
    api::Recipients r;
    r.recipients = std::move(list);
    r.missingUserIds = std::move(missing);
    return r;
}

// The keys keep the order of the list, and repeats stay: age1a appears twice because two users
// share it. Missing users don't stop the call; three of them add one warning that carries the
// count, and none add nothing.
TEST(WriteRecipients, KeysInServiceOrderAndMissingWarning) {
    std::vector<std::string> warnings;
    auto r = listed({{api::UserRecipient{"u1", "age1a"}}, {api::KeyringRecipient{"kr", "g1", "age1b"}},
                     {api::UserRecipient{"u2", "age1a"}}},
                    {"x", "y", "z"});
    EXPECT_EQ(missing_recipients_warning(r, warnings), (std::vector<std::string>{"age1a", "age1b", "age1a"}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("3 recipient(s) are missing an eligible identity (not enrolled", 0), 0u);
    warnings.clear();
    (void)missing_recipients_warning(listed({}), warnings);
    EXPECT_TRUE(warnings.empty());
}

struct KeyringGenerations : ::testing::Test {
    TempDir dir;
    SessionContext session;
    // Signs the session in under the profile "work". The lease files are written under the same
    // directory and profile name, which is how the check finds them.
    KeyringGenerations() {
        session.configDir = dir.path();
        session.profileName = "work";
        Profile p;
        p.server = "https://vault.example";
        p.userId = "user_1";
        p.token = SecretString(std::string_view("qvl_token"));
        session.profile = std::move(p);
    }
    RingLeaseFile lease(std::string team = "team_1") {
        RingLeaseFile f = sample_ring();
        f.teamId = std::move(team);
        // The last generation is the current one: gen_1 is what the error details report as held,
        // and gen_0 stands for an older key.
        f.generations = {{"gen_0", "age1old", "sealed"}, {"gen_1", "age1cur", "sealed"}};
        return f;
    }
    api::Recipients ring(std::string gen, std::string key) {
        return listed({{api::KeyringRecipient{"kr_1", std::move(gen), std::move(key)}}});
    }
};

// With a held lease, both the generation id and the key must equal what the service lists.
// Comparing the id alone would let a different key under gen_1 through, so that case is refused
// with the same code as a new generation.
TEST_F(KeyringGenerations, HeldLeaseMustMatchTheListedGeneration) {
    // No lease here: nothing to compare.
    EXPECT_NO_THROW(check_keyring_generations(session, ring("gen_9", "age1new")));
    write_ring_lease_file(dir.path(), "work", lease());
    EXPECT_NO_THROW(check_keyring_generations(session, ring("gen_1", "age1cur")));

    CliError e = error_of([&] { check_keyring_generations(session, ring("gen_2", "age1new")); });
    EXPECT_EQ(e.code, "keyring_reunlock_required");
    EXPECT_EQ(e.exit_code(), 1);
    EXPECT_EQ(e.message,
              "A team vault key on this asset changed since qvl unlocked it, so qvl won't encrypt to it. Run `qvl "
              "unlock --keyring=kr_1 --team=team_1` again, then retry.");
    ASSERT_TRUE(e.details);
    // The details name both generations, so a caller can tell what is held from what the service
    // now lists without parsing the message.
    EXPECT_EQ(*e.details, (nlohmann::json{{"keyringId", "kr_1"}, {"team", "team_1"}, {"heldGenerationId", "gen_1"},
                                          {"serverGenerationId", "gen_2"}}));
    // Same generation id, another key.
    EXPECT_EQ(error_of([&] { check_keyring_generations(session, ring("gen_1", "age1other")); }).code,
              "keyring_reunlock_required");
    // Signed out: nothing is checked.
    session.profile.reset();
    EXPECT_NO_THROW(check_keyring_generations(session, ring("gen_2", "age1new")));
}

TEST_F(KeyringGenerations, TeamIdThatCannotBeShownAndRetiredLeases) {
    // A space, or a length of 65, keeps the team ID out of the suggested command, which shows a
    // placeholder instead. The details still carry the ID unchanged.
    for (std::string team : {std::string("team one"), std::string(65, 't')}) {
        write_ring_lease_file(dir.path(), "work", lease(team));
        CliError e = error_of([&] { check_keyring_generations(session, ring("gen_2", "age1new")); });
        EXPECT_NE(e.message.find("--team=TEAM_ID` again, then retry. Replace TEAM_ID with your team's ID."),
                  std::string::npos)
            << e.message;
        EXPECT_EQ((*e.details)["team"], team);
    }
    auto path = write_ring_lease_file(dir.path(), "work", lease());
    // Retiring differs from having no lease: the listed generation and key match the file exactly,
    // yet the check now asks for a new unlock.
    ASSERT_TRUE(retire_ring_lease_file(path, "rlease_1"));
    EXPECT_EQ(error_of([&] { check_keyring_generations(session, ring("gen_1", "age1cur")); }).code,
              "keyring_reunlock_required");
}

TEST(WriteBodies, BodySizeLimit) {
    api::EditAssetBody body;
    EXPECT_NO_THROW(check_edit_body_size(body));
    // 67108864 is 64 * 1024 * 1024, so the name alone fills the limit. The refusal shows that the
    // whole serialized body is measured, not the field values.
    body.name = std::string(67108864, 'a');  // its quotes and key push it past the limit
    CliError e = error_of([&] { check_edit_body_size(body); });
    EXPECT_EQ(e.message, "Encrypted asset exceeds the 64 MiB request limit. Remove attachments or reduce their size.");
    EXPECT_EQ(e.exit_code(), 2);
}

}  // namespace
}  // namespace qvl
