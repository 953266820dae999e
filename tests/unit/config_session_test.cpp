// Profile selection and session resolution.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/session.hpp"
#include "url/url.hpp"
#include "fsx_test_support.hpp"

namespace qvl {
namespace {

using namespace test;

// write_config stores this under the name "work". The token value qvl_stored lets a test tell the
// stored profile from one built out of QVL_TOKEN.
const std::string kProfileJson =
    R"({"server": "https://work.example", "userId": "u", "email": "e", "tokenId": "t", "scope": "read",
        "teamIds": [], "token": "qvl_stored", "expiresAt": "x"})";

// A clean QVL_ environment for each test.
struct SessionTest : ::testing::Test {
    // std::nullopt means unset, which the tests treat as a different case from an empty string. A
    // test that needs a variable adds its own EnvGuard in an inner scope, which ends before this
    // one does.
    EnvGuard env{{"QVL_PROFILE", std::nullopt}, {"QVL_TOKEN", std::nullopt}, {"QVL_SERVER", std::nullopt},
                 {"QVL_SESSION", std::nullopt}};
    TempDir dir;
    // The argument is pasted in as raw JSON, so a name must bring its own quotes: R"("other")"
    // gives "currentProfile": "other", while the default gives a bare null.
    void write_config(const std::string& current = "null") {
        write_file(dir / "config.json",
                   R"({"version": 1, "currentProfile": )" + current + R"(, "profiles": {"work": )" + kProfileJson + "}}");
    }
};

TEST_F(SessionTest, NothingConfiguredIsDefaultAndNotLoggedIn) {
    // Nothing creates this directory, so resolving must also work where no config was ever
    // written.
    auto s = resolve_session(dir / "absent", std::nullopt);
    EXPECT_EQ(s.profileName, "default");
    EXPECT_FALSE(s.profile);
    EXPECT_FALSE(s.fromEnv);
    // Resolving without a profile is not an error in itself; the login error comes when
    // require_profile is called.
    auto e = error_of([&] { s.require_profile(); });
    EXPECT_EQ(e.code, "auth_required");
    EXPECT_EQ(e.kind.code(), 3);
    EXPECT_EQ(e.message, "You are not logged in (profile default).");
    EXPECT_EQ(e.hint, "Run `qvl login` in your own terminal.");
    ASSERT_TRUE(e.has_details());
    EXPECT_EQ(*e.details, (nlohmann::json{{"reason", "not_logged_in"}}));
}

TEST_F(SessionTest, ProfileSelectionOrder) {
    // "other" is not a stored profile, so a result of "other" can only have come from
    // currentProfile.
    write_config(R"("other")");
    struct Case {
        std::optional<std::string> flag;
        std::optional<std::string> env;
        std::string expected;
    };
    // The flag beats QVL_PROFILE, which beats currentProfile. Names from the flag and the variable
    // come out in lower case: "Work" and "WORK" both give "work".
    const Case cases[] = {
        {"Work", "ignored", "work"},
        {std::nullopt, "WORK", "work"},
        {std::nullopt, "", "other"},                // empty QVL_PROFILE: currentProfile decides
        {std::nullopt, "\xFF", "other"},            // not UTF-8: as if unset
    };
    for (const auto& c : cases) {
        EnvGuard g{{"QVL_PROFILE", c.env}};
        auto s = resolve_session(dir.path(), c.flag);
        EXPECT_EQ(s.profileName, c.expected);
    }
    // The loop's guards are gone, so QVL_PROFILE is unset again and the last check below really
    // falls back to currentProfile.
    auto s = resolve_session(dir.path(), std::string("work"));
    ASSERT_TRUE(s.profile);
    EXPECT_EQ(s.profile->token.view(), "qvl_stored");
    // currentProfile naming no stored profile: a session without a profile.
    EXPECT_FALSE(resolve_session(dir.path(), std::nullopt).profile);
}

TEST_F(SessionTest, BadProfileNamesAreUsageErrors) {
    // With a valid QVL_PROFILE in place, an empty flag that was skipped would resolve without
    // error. It must fail instead, unlike an empty QVL_PROFILE, which is ignored.
    EnvGuard g{{"QVL_PROFILE", "valid"}};
    for (const std::string bad : {"", "has space"}) {
        auto e = error_of([&] { resolve_session(dir.path(), bad); });
        EXPECT_EQ(e.code, "usage");
        EXPECT_EQ(e.message, kProfileNameRule);
    }
}

TEST_F(SessionTest, EnvironmentToken) {
    write_config();
    {
        EnvGuard g{{"QVL_TOKEN", ""}};  // empty: ignored
        auto s = resolve_session(dir.path(), std::string("work"));
        EXPECT_FALSE(s.fromEnv);
        EXPECT_EQ(s.profile->token.view(), "qvl_stored");
    }
    {
        // The prefix check is case-sensitive. A malformed token is an error even though the flag
        // names a usable stored profile; there is no silent fallback to it.
        EnvGuard g{{"QVL_TOKEN", "QVL_upper"}};
        auto e = error_of([&] { resolve_session(dir.path(), std::string("work")); });
        EXPECT_EQ(e.code, "usage");
        EXPECT_EQ(e.message, "QVL_TOKEN must be a token issued by `qvl login` (it starts with qvl_)");
    }
    {
        // The bare prefix is enough to pass the check. The environment token also wins over the
        // flag, so "work" does not bring back qvl_stored.
        EnvGuard g{{"QVL_TOKEN", "qvl_"}, {"QVL_SERVER", std::nullopt}};
        auto s = resolve_session(dir.path(), std::string("work"));
        EXPECT_TRUE(s.fromEnv);
        EXPECT_EQ(s.profile->server, validate_server_url(kDefaultServerOrigin));
        EXPECT_EQ(s.profile->token.view(), "qvl_");
        EXPECT_TRUE(s.profile->teamIds.empty());
        EXPECT_EQ(s.profile->userId, "");
        // The session is named after the server and token, not after the flag, so different
        // environment tokens get different names.
        EXPECT_EQ(s.profileName, env_profile_name(s.profile->server, "qvl_"));
        EXPECT_TRUE(is_profile_dir_name(s.profileName));
    }
    // Declared outside the blocks so that the names outlive the guards they were resolved under.
    std::string with_slash, without_slash, other_token;
    {
        // The upper-case host and trailing slash are normalised before the name is derived, so
        // this must give the same name as the next block.
        EnvGuard g{{"QVL_TOKEN", "qvl_abc"}, {"QVL_SERVER", "https://Q.example/"}};
        with_slash = resolve_session(dir.path(), std::nullopt).profileName;
    }
    {
        EnvGuard g{{"QVL_TOKEN", "qvl_abc"}, {"QVL_SERVER", "https://q.example"}};
        without_slash = resolve_session(dir.path(), std::nullopt).profileName;
    }
    {
        EnvGuard g{{"QVL_TOKEN", "qvl_abd"}, {"QVL_SERVER", "https://q.example"}};
        other_token = resolve_session(dir.path(), std::nullopt).profileName;
    }
    EXPECT_EQ(with_slash, without_slash);
    EXPECT_NE(with_slash, other_token);
    // Five characters of "~env-" and 16 hex digits make 21.
    EXPECT_EQ(with_slash.size(), 21u);
}

TEST_F(SessionTest, EnvironmentTokenStillNeedsValidNamesAndConfig) {
    // A token in the environment does not skip the checks on the flag, the config file or the
    // server URL.
    EnvGuard g{{"QVL_TOKEN", "qvl_abc"}};
    EXPECT_EQ(error_of([&] { resolve_session(dir.path(), std::string("bad name")); }).code, "usage");
    write_file(dir / "config.json", "{");
    EXPECT_TRUE(error_of([&] { resolve_session(dir.path(), std::nullopt); }).message.starts_with("Invalid config file"));
    // A readable config again; otherwise the parse error would hide the server URL errors tested
    // next.
    write_file(dir / "config.json", R"({"version": 1})");
    for (const char* server : {"http://q.example", "https://q.example/path"}) {
        EnvGuard s{{"QVL_SERVER", server}};
        EXPECT_EQ(error_of([&] { resolve_session(dir.path(), std::nullopt); }).code, "usage") << server;
    }
}

// The fixed value catches a change of separator, hash or length, which comparing derived names
// with each other would miss.
TEST(SessionNames, EnvProfileName) {
    // SHA-256 of "https://q.example\nqvl_abc", first 16 hex digits.
    EXPECT_EQ(env_profile_name("https://q.example", "qvl_abc"), "~env-7e64799aae5e8cb8");
}

TEST(SessionNames, ProfileDirNames) {
    for (const char* yes : {"default", "work", "a-b_c", "~env-0123456789abcdef"}) EXPECT_TRUE(is_profile_dir_name(yes)) << yes;
    // The environment form needs exactly 16 lower-case hex digits: upper case, 15 digits and 17
    // digits all fail here.
    for (const char* no : {"Work", "~env-0123456789ABCDEF", "~env-0123456789abcde", "~env-0123456789abcdef0", "", "a.b"}) {
        EXPECT_FALSE(is_profile_dir_name(no)) << no;
    }
}

TEST(SessionNames, SessionString) {
    // 43 characters of 6 bits carry 258 bits: 256 for the key and 2 spare.
    const std::string key(43, 'A');  // 32 zero bytes, unpadded
    auto ok = parse_session_string("  lease-1." + key + "=\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->leaseId, "lease-1");
    EXPECT_EQ(ok->key.size(), 32u);
    // White space in the Unicode sense, as the key reader trims it.
    EXPECT_TRUE(parse_session_string("\u00a0lease-1." + key + "\u2003"));
    // In order: no dot, an empty lease ID, a key one character short, one of 44 characters with no
    // padding, and one of the right length ending in "+".
    for (const std::string& bad : {std::string("nodot"), "." + key, "l." + std::string(42, 'A'), "l." + key + "A",
                                  "l." + std::string(42, 'A') + "+"}) {
        EXPECT_FALSE(parse_session_string(bad)) << bad;
    }
    {
        EnvGuard g{{"QVL_SESSION", "lease-1." + key}};
        EXPECT_TRUE(session_env_matches("lease-1"));
        EXPECT_FALSE(session_env_matches("lease-2"));
    }
    {
        // The same text on both sides must not match, because the value has to parse as a session
        // string first.
        EnvGuard g{{"QVL_SESSION", "garbage"}};
        EXPECT_FALSE(session_env_matches("garbage"));
    }
    EnvGuard g{{"QVL_SESSION", std::nullopt}};
    EXPECT_FALSE(session_env_matches("lease-1"));
}

TEST(SessionNames, AssetWebUrl) {
    EXPECT_EQ(asset_web_url("https://q.example", std::string("acme"), "t1", "a1"), "https://q.example/dashboard/acme/assets/a1");
    // Without the optional name, the team ID takes its place in the path.
    EXPECT_EQ(asset_web_url("https://q.example", std::nullopt, "t1", "a1"), "https://q.example/dashboard/t1/assets/a1");
}

}  // namespace
}  // namespace qvl
