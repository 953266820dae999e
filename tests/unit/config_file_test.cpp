// The configuration directory and config.json.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/token_seal.hpp"
#include "fsx_test_support.hpp"

namespace qvl {
namespace {

using namespace test;

// Both arguments are pasted in as raw JSON text. The token is not escaped, and `extra` must begin
// with a comma because it follows the last field.
std::string profile_json(const std::string& token = "qvl_plain", const std::string& extra = "") {
    return R"({"server": "https://q.example", "userId": "u1", "email": "a@b.c", "tokenId": "t1", "scope": "read",
               "teamIds": ["x"], "token": ")" + token + R"(", "expiresAt": "2030-01-01T00:00:00Z")" + extra + "}";
}

TEST(ConfigDir, Precedence) {
    struct Case {
        std::optional<std::string> qvl, appdata, xdg, home;
        std::string expected;
    };
    // An empty variable counts as unset, so each row falls through to the next source.
    // QVL_CONFIG_DIR is used as it stands, while the others get a quorvelia directory below them:
    // in the second row the empty first value leads to /c/app/quorvelia.
    const Case cases[] = {
        {"/c/qvl", "/c/app", "/c/xdg", "/h", "/c/qvl"},
        {"", "/c/app", "/c/xdg", "/h", "/c/app/quorvelia"},
        {std::nullopt, "", "/c/xdg", "/h", "/c/xdg/quorvelia"},
        {std::nullopt, std::nullopt, "", "/h", "/h/.config/quorvelia"},
    };
    for (const auto& c : cases) {
        // All four variables are set or cleared for each row, so the environment of whoever runs
        // the tests cannot decide the result.
        EnvGuard env{{"QVL_CONFIG_DIR", c.qvl}, {"APPDATA", c.appdata}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
        EXPECT_EQ(config_dir().string(), c.expected);
    }
}

TEST(ConfigLoad, MissingDirectoryOrFileIsDefaultAndCreatesNothing) {
    TempDir d;
    // Only the path is formed here. Loading must not create the directory, since reading the
    // configuration is no reason to leave files behind.
    auto dir = d / "cfg";
    auto c = load_config(dir);
    EXPECT_EQ(c.version, 1u);
    EXPECT_TRUE(c.profiles.empty());
    EXPECT_FALSE(c.currentProfile);
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directory(dir);
    EXPECT_TRUE(load_config(dir).profiles.empty());
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(ConfigLoad, RefusesFileOrLinkAsDirectory) {
    TempDir d;
    write_file(d / "file", "x");
    fs::create_directory(d / "real");
    fs::create_symlink(d / "real", d / "link");
    EXPECT_EQ(error_of([&] { load_config(d / "file"); }).message,
              "Refusing to use " + (d / "file").string() + ": it is not a directory");
    // The link is refused although it leads to a proper directory.
    EXPECT_EQ(error_of([&] { load_config(d / "link"); }).message,
              "Refusing to use " + (d / "link").string() + ": it is a symbolic link");
}

TEST(ConfigLoad, InvalidFiles) {
    struct Case {
        std::string name, text, message;  // message: the text after "Invalid config file {path}: "
    };
    const std::string p = profile_json();
    // Columns count from 1 and point at the offending token: in {"version": -1} the value starts
    // at column 13. A missing field is reported at the closing brace of its object, here column
    // 16. Names are checked after folding to lower case, so "Work" and "work" collide.
    const Case cases[] = {
        {"version string", R"({"version": "1"})", "invalid type: string, expected u32 at line 1 column 13"},
        {"version negative", R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {"version float", R"({"version": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
        {"version null", R"({"version": null})", "invalid type: null, expected u32 at line 1 column 13"},
        {"version missing", R"({"profiles": {}})", "missing field `version` at line 1 column 16"},
        {"profiles null", R"({"version": 1, "profiles": null})", "invalid type: null, expected a map at line 1 column 28"},
        {"duplicate top key", "{\"version\": 1,\n \"version\": 1}", "duplicate field `version` at line 2 column 2"},
        {"duplicate unknown key", R"({"version": 1, "x": 1, "x": 2})", "duplicate field `x` at line 1 column 24"},
        {"missing email",
         R"({"version": 1, "profiles": {"a": {"server": "s", "userId": "u", "tokenId": "t", "scope": "r", "teamIds": [], "token": "qvl_x", "expiresAt": "e"}}})",
         "missing field `email` at line 1 column 144"},
        {"teamIds null",
         R"({"version": 1, "profiles": {"a": {"server": "s", "userId": "u", "email": "e", "tokenId": "t", "scope": "r", "teamIds": null, "token": "qvl_x", "expiresAt": "e"}}})",
         "invalid type: null, expected a sequence at line 1 column 120"},
        {"duplicate profile key", R"({"version": 1, "profiles": {"a": )" + profile_json("qvl_x", R"(, "scope": "w")") + "}}",
         "duplicate field `scope`"},
        {"trailing text", R"({"version": 1} x)", "trailing characters at line 1 column 16"},
        {"bad syntax", R"({"version": 1,})", "trailing comma"},
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"case twins", R"({"version": 1, "profiles": {"Work": )" + p + R"(, "work": )" + p + "}}",
         "two profiles are named work (profile names are case-insensitive); remove one"},
        {"empty current", R"({"version": 1, "currentProfile": ""})", kProfileNameRule},
        {"65 chars", R"({"version": 1, "profiles": {")" + std::string(65, 'a') + R"(": )" + p + "}}", kProfileNameRule},
        {"env name", R"({"version": 1, "profiles": {"~env-0123456789abcdef": )" + p + "}}", kProfileNameRule},
    };
    for (const auto& c : cases) {
        TempDir d;
        write_file(d / "config.json", c.text);
        auto e = error_of([&] { load_config(d.path()); });
        EXPECT_EQ(e.code, "error") << c.name;
        std::string prefix = "Invalid config file " + (d / "config.json").string() + ": ";
        // Compared as a prefix, because some rows leave out the position that follows the message.
        EXPECT_TRUE(e.message.starts_with(prefix + c.message)) << c.name << ": " << e.message;
    }
}

TEST(ConfigLoad, UnsupportedVersionComesBeforeNames) {
    TempDir d;
    // The file breaks two rules, and the version has to win: name rules are only applied to a
    // version this program supports.
    write_file(d / "config.json", R"({"version": 2, "profiles": {"bad name": )" + profile_json() + "}}");
    EXPECT_EQ(error_of([&] { load_config(d.path()); }).message,
              "Unsupported config version 2 in " + (d / "config.json").string());
}

TEST(ConfigLoad, AcceptedForms) {
    TempDir d;
    // Whitespace after the document is allowed, unlike other trailing text, and a null current
    // profile equals an absent one.
    write_file(d / "config.json", "{\"version\": 1, \"currentProfile\": null}\n \t\r\n");
    auto c = load_config(d.path());
    EXPECT_FALSE(c.currentProfile);
    EXPECT_TRUE(c.profiles.empty());

    // Later duplicate profile wins; names and current profile are lower-cased;
    // unknown keys at any level are skipped.
    write_file(d / "config.json", R"({"version": 1, "extra": {"deep": [1, {"a": null}]}, "currentProfile": "Work",
        "profiles": {"Work": )" + profile_json("qvl_first") + R"(, "Work": )" +
                                     profile_json("qvl_second", R"(, "note": [true, false])") + "}}");
    c = load_config(d.path());
    // Repeating a name in the same spelling is accepted, whereas two spellings of one name are
    // refused in InvalidFiles.
    ASSERT_EQ(c.profiles.size(), 1u);
    EXPECT_EQ(c.currentProfile, "work");
    const Profile& w = c.profiles.at("work");
    EXPECT_EQ(w.token.view(), "qvl_second");
    EXPECT_EQ(w.teamIds, std::vector<std::string>{"x"});
    EXPECT_EQ(w.server, "https://q.example");

    // 64 characters is the longest name allowed. The lookup uses small letters because names are
    // folded when loaded.
    write_file(d / "config.json", R"({"version": 1, "profiles": {")" + std::string(64, 'A') + R"(": )" + profile_json() + "}}");
    EXPECT_EQ(load_config(d.path()).profiles.count(std::string(64, 'a')), 1u);
}

TEST(ConfigSave, ExactLayout) {
    Config c;
    Profile b;
    b.server = "https://q.example";
    b.userId = "u";
    b.email = "\xC3\xA9@x";
    b.tokenId = "t";
    b.scope = "write";
    b.teamIds = {"t1", "t2"};
    b.expiresAt = "2030";
    // "b" goes in before "a", yet the output lists "a" first: profiles are written in name order,
    // not in the order they were added.
    c.profiles["b"] = b;
    Profile a = b;
    a.teamIds.clear();
    c.profiles["a"] = a;
    // The token texts come from the second argument, matched by profile name; the profiles here
    // hold no token at all. Base64 characters such as "/" and "+" are written unescaped, the
    // accented letter stays as UTF-8, and an empty team list takes a single line.
    std::string text = render_config(c, {{"a", "SEALED/A=="}, {"b", "SEALED+B"}});
    EXPECT_EQ(text,
              "{\n"
              "  \"version\": 1,\n"
              "  \"profiles\": {\n"
              "    \"a\": {\n"
              "      \"server\": \"https://q.example\",\n"
              "      \"userId\": \"u\",\n"
              "      \"email\": \"\xC3\xA9@x\",\n"
              "      \"tokenId\": \"t\",\n"
              "      \"scope\": \"write\",\n"
              "      \"teamIds\": [],\n"
              "      \"token\": \"SEALED/A==\",\n"
              "      \"expiresAt\": \"2030\"\n"
              "    },\n"
              "    \"b\": {\n"
              "      \"server\": \"https://q.example\",\n"
              "      \"userId\": \"u\",\n"
              "      \"email\": \"\xC3\xA9@x\",\n"
              "      \"tokenId\": \"t\",\n"
              "      \"scope\": \"write\",\n"
              "      \"teamIds\": [\n"
              "        \"t1\",\n"
              "        \"t2\"\n"
              "      ],\n"
              "      \"token\": \"SEALED+B\",\n"
              "      \"expiresAt\": \"2030\"\n"
              "    }\n"
              "  },\n"
              "  \"currentProfile\": null\n"
              "}");
    EXPECT_EQ(render_config(Config{}, {}), "{\n  \"version\": 1,\n  \"profiles\": {},\n  \"currentProfile\": null\n}");
}

TEST(ConfigSave, SealsTokensAndRoundTrips) {
    TempDir d;
    // Neither "new" nor "cfg" exists, so the save has to create both levels, the last one open to
    // its owner only.
    auto dir = d / "new" / "cfg";
    write_file(d / "plain.json", "");
    Config c;
    Profile p;
    p.server = "https://q.example";
    p.token = SecretString(std::string_view("qvl_secret_token"));
    c.profiles["work"] = p;
    c.currentProfile = "work";
    save_config(dir, c);

    EXPECT_EQ(test::mode_of(dir), 0700u);
    EXPECT_EQ(test::mode_of(dir / "config.json"), 0600u);
    EXPECT_EQ(test::mode_of(dir / kTokenKeyFileName), 0600u);
    std::string text = read_file(dir / "config.json");
    // The plaintext must not appear anywhere in the file, not just be missing from the token
    // field.
    EXPECT_EQ(text.find("qvl_secret_token"), std::string::npos);
    EXPECT_NE(text.back(), '\n');

    auto back = load_config(dir);
    EXPECT_EQ(back.profiles.at("work").token.view(), "qvl_secret_token");
    EXPECT_EQ(back.currentProfile, "work");

    // A token sealed under another key does not unseal: that profile counts
    // as signed out, the others stay usable, and a save keeps its stored text.
    const std::string sealed_work = [&] {
        // Reads the stored text straight from the file, because load_config would hand back the
        // unsealed token instead.
        auto doc = nlohmann::json::parse(read_file(dir / "config.json"));
        return doc["profiles"]["work"]["token"].get<std::string>();
    }();
    // Deleting the key and asking for one again makes a new key, while config.json still holds a
    // token sealed with the old one.
    fs::remove(dir / kTokenKeyFileName);
    TokenSealKey::load_or_create(dir, {});
    auto mixed = load_config(dir);
    ASSERT_TRUE(mixed.profiles.at("work").tokenUnreadable);
    // The message names several causes because AES-GCM only reports that authentication failed,
    // which looks the same for damaged text and for a wrong key.
    EXPECT_EQ(*mixed.profiles.at("work").tokenUnreadable,
              "it is damaged, or was sealed by another user or under another key");
    Profile home = p;
    home.token = SecretString(std::string_view("qvl_home_token"));
    mixed.profiles["home"] = home;
    // This save handles both kinds of profile: "home" has a readable token and is sealed with the
    // new key, while "work" cannot be sealed again and is written back as it was found.
    save_config(dir, mixed);
    auto again = load_config(dir);
    EXPECT_EQ(again.profiles.at("home").token.view(), "qvl_home_token");
    // Had the save written an empty or newly sealed token, putting the old key back could no
    // longer recover this profile.
    EXPECT_EQ(again.profiles.at("work").sealedToken, sealed_work);

    // A key that still seals a stored token is never replaced behind its back.
    test::write_file(dir / kTokenKeyFileName, "short");
    ::chmod((dir / kTokenKeyFileName).c_str(), 0600);
    // A damaged key does not make loading fail; the profiles that depend on it are marked
    // unreadable instead. "short" is 5 bytes, where the key must have 32.
    auto damaged = load_config(dir);
    EXPECT_EQ(*damaged.profiles.at("home").tokenUnreadable,
              "the token key " + (dir / kTokenKeyFileName).string() + " is damaged (it is not 32 bytes long)");
    Profile fresh = home;
    fresh.token = SecretString(std::string_view("qvl_fresh_token"));
    damaged.profiles["fresh"] = fresh;
    // "fresh" holds plaintext, so this save needs a working key. Making a new one would strand the
    // stored tokens of "home" and "work", so the save stops and names both.
    auto e = error_of([&] { save_config(dir, damaged); });
    EXPECT_NE(e.message.find("the stored token of profiles home, work is sealed with it, so it was not replaced"),
              std::string::npos)
        << e.message;
    // The refused save must leave even the damaged key file as it was.
    EXPECT_EQ(read_file(dir / kTokenKeyFileName), "short");
    damaged.profiles.erase("work");
    damaged.profiles.erase("fresh");
    // Gives "home" its plaintext again in place of the unreadable entry. With "work" gone as well,
    // each remaining token can be sealed afresh, so a new key may take the damaged one's place.
    damaged.profiles["home"] = home;
    save_config(dir, damaged);  // nothing depends on the damaged key any more
    EXPECT_EQ(load_config(dir).profiles.at("home").token.view(), "qvl_home_token");
}

// The sealed form is fixed on disk: a token sealed by an independent AES-GCM
// (key 00..1f, nonce 64..6f) opens, and one flipped bit makes it unreadable.
TEST(TokenSeal, OpensTheStoredFormat) {
    SecretBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    // The key bytes are moved in, so `key` must not be used after this line.
    TokenSealKey k(std::move(key));
    const std::string sealed = "ZGVmZ2hpamtsbW5vOW2yORKHOelQPSuHsQAE5o+kvHrHwvlWZYih0sCvmQ==";
    auto token = k.unseal(sealed);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->view(), "qvl_known_token");
    std::string tampered = sealed;
    // Picks a letter that differs from the one there, whatever it is; writing a fixed letter could
    // leave the text unchanged and the test without effect.
    tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(k.unseal(tampered));
    // Sealing and unsealing with one key must agree with each other, besides matching the fixed
    // sample above.
    EXPECT_EQ(k.unseal(k.seal("qvl_again"))->view(), "qvl_again");
}

TEST(ConfigSave, PlainTokenIsReadAndSealedByNextSave) {
    TempDir d;
    write_file(d / "config.json", R"({"version": 1, "profiles": {"Work": )" + profile_json("qvl_plain") + R"(}, "zzextra": 1})");
    auto c = load_config(d.path());
    // A token stored without sealing is taken as it is. Loading does not rewrite the file; sealing
    // happens in the save that follows.
    EXPECT_EQ(c.profiles.at("work").token.view(), "qvl_plain");
    save_config(d.path(), c);
    std::string text = read_file(d / "config.json");
    EXPECT_EQ(text.find("qvl_plain"), std::string::npos);
    // The file is rendered from the Config alone, so keys the loader skipped are gone after a
    // save, and "Work" comes back in small letters.
    EXPECT_EQ(text.find("zzextra"), std::string::npos);
    EXPECT_NE(text.find("\"work\""), std::string::npos);
    EXPECT_EQ(load_config(d.path()).profiles.at("work").token.view(), "qvl_plain");
}

// A save that fails after it made the token key takes the key with it (no
// token is sealed with it); a key that was there stays, whatever the save.
TEST(ConfigSave, FailedSaveLeavesNoKeyItMade) {
    TempDir d;
    write_file(d / "config.json", R"({"version": 1, "profiles": {"work": )" + profile_json("qvl_plain") + "}}");
    // Loaded while the file is still in place, so `c` holds a plaintext token and the save below
    // needs a key to seal it.
    auto c = load_config(d.path());
    fs::remove(d / "config.json");
    // A directory under the file's name makes the write of config.json fail, after the key has
    // been made.
    fs::create_directory(d / "config.json");
    EXPECT_NE(error_of([&] { save_config(d.path(), c); }).message.find("it is not a regular file"), std::string::npos);
    EXPECT_FALSE(fs::exists(d / kTokenKeyFileName));

    // With the directory out of the way the same save succeeds, and its key is now one that a
    // stored token depends on.
    fs::remove(d / "config.json");
    save_config(d.path(), c);
    const std::string key = read_file(d / kTokenKeyFileName);
    // The saved file is moved aside, not deleted, and the directory blocks the name again for a
    // second failing save.
    fs::rename(d / "config.json", d / "saved.json");
    fs::create_directory(d / "config.json");
    EXPECT_THROW(save_config(d.path(), c), CliError);
    // Compares the bytes, since a key deleted and made again would exist too but could not open
    // the saved tokens.
    EXPECT_EQ(read_file(d / kTokenKeyFileName), key);
}

TEST(ConfigNames, Rule) {
    EXPECT_TRUE(is_valid_profile_name("a-B_9"));
    EXPECT_TRUE(is_valid_profile_name(std::string(64, 'x')));
    // One case for each limit: empty, one over 64, a space, "~", a dot, and a letter outside
    // ASCII.
    for (std::string bad : {std::string(""), std::string(65, 'x'), std::string("a b"), std::string("~env"),
                            std::string("a.b"), std::string("\xC3\xA9")}) {
        EXPECT_FALSE(is_valid_profile_name(bad)) << bad;
    }
    // A bad name given directly is a usage error with kind code 2 and the bare rule as its
    // message. The same rule broken inside config.json gives the code "error" and puts the file's
    // path in front.
    auto e = error_of([] { validate_profile_name("a b"); });
    EXPECT_EQ(e.code, "usage");
    EXPECT_EQ(e.kind.code(), 2);
    EXPECT_EQ(e.message, kProfileNameRule);
}

}  // namespace
}  // namespace qvl
