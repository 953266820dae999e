/*
 * Checks the steps of signing in through the browser, each on its own: which verification link is
 * accepted, what the waiting text and the device-code request contain, what a failed poll means,
 * how the poll interval grows and how the token answer is read. A poll failure becomes a
 * PollVerdict, whose suggested interval is the kind of value slowed_interval takes as its second
 * argument. Token cases start from good_token, are altered, and go through read_token as text, so
 * the lenient parser is exercised too. Tests share no state and contact no service; only
 * computer_name depends on the machine and its environment.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "auth/sign_in.hpp"
#include "fsx_test_support.hpp"

namespace qvl {
namespace {

using nlohmann::json;
using test::EnvGuard;

TEST(AuthSignIn, VerificationLinkMustShareTheServerOrigin) {
    const std::string origin = "https://q.example";
    // The host is compared and returned in lower case, while the path and query keep theirs:
    // code=AB must survive.
    EXPECT_EQ(check_verification_origin("https://Q.Example/cli/device?code=AB", origin)->href(),
              "https://q.example/cli/device?code=AB");
    // 443 is the default port of https, so naming it does not change the origin.
    EXPECT_TRUE(check_verification_origin("https://q.example:443/x", origin));
    EXPECT_TRUE(check_verification_origin("http://127.0.0.1:8080/x", "http://127.0.0.1:8080"));
    for (const char* bad : {"https://q.example:8443/x", "http://q.example/x", "https://q.example.evil/x",
                            "https://evil.example/q.example", "/cli/device", "not a url", "",
                            "javascript:alert(1)", "data:text/html,x"}) {
        EXPECT_FALSE(check_verification_origin(bad, origin)) << bad;
    }
}

TEST(AuthSignIn, WaitingMessage) {
    EXPECT_EQ(login_waiting_message("read", 10, std::nullopt),
              "Requested scope: read. Waiting for approval (expires in 10 min)\u2026");
    EXPECT_EQ(login_waiting_message("write", 0, std::string("note")),
              "note\nRequested scope: write. Waiting for approval (expires in 0 min)\u2026");
}

TEST(AuthSignIn, DeviceCodeBody) {
    // The dumped text is compared, so a missing host name must leave the key out, not send null.
    // Without a given name, clientName is "qvl".
    EXPECT_EQ(device_code_body(std::nullopt, std::string("host-1"), "read").dump(),
              R"({"clientName":"qvl","clientHostname":"host-1","clientVersion":")" QVL_VERSION R"(","scope":"read"})");
    // The tab is dropped rather than replaced, and the trailing space is trimmed.
    EXPECT_EQ(device_code_body(std::string("my\tlaptop "), std::nullopt, "write").dump(),
              R"({"clientName":"mylaptop","clientVersion":")" QVL_VERSION R"(","scope":"write"})");
    // A host name of control characters only is still sent, empty.
    EXPECT_EQ(device_code_body(std::nullopt, std::string("\x01\x02"), "read").at("clientHostname"), "");
    // Control characters go before the cut to 100: of these 301 characters the first is removed,
    // then 100 of the 300 n remain. Cutting first would leave 99.
    std::string long_name = "\x07" + std::string(300, 'n');
    EXPECT_EQ(device_code_body(long_name, std::nullopt, "read").at("clientName"), std::string(100, 'n'));
}

TEST(AuthSignIn, ComputerNamePrefersTheVariable) {
    {
        EnvGuard env{{"COMPUTERNAME", "BUILD-PC"}};
        EXPECT_EQ(computer_name(), "BUILD-PC");
    }
    // gethostname need not terminate a name it truncates; the zeroed buffer and the size less one
    // keep a final zero byte.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // Unset, empty and non-UTF-8 values (0xFF never occurs in UTF-8) all fall back to the system's
    // host name.
    for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("\xff\xfe")}) {
        EnvGuard env{{"COMPUTERNAME", v}};
        EXPECT_EQ(computer_name(), std::string(host));
    }
}

TEST(AuthSignIn, PollAnswers) {
    using A = PollVerdict::Action;
    // The body says 400 even where a case passes another status, so those cases show that the
    // status argument decides.
    auto body = [](const char* code, json data = json::object()) {
        data["code"] = code;
        return json{{"statusCode", 400}, {"data", data}};
    };
    EXPECT_EQ(classify_poll_failure(400, body("authorization_pending")).action, A::Pending);
    // The code is also found at the top level under "error", the form OAuth uses.
    EXPECT_EQ(classify_poll_failure(400, json{{"error", "authorization_pending"}}).action, A::Pending);

    auto slow = classify_poll_failure(400, body("slow_down", {{"interval", 3}}));
    EXPECT_EQ(slow.action, A::SlowDown);
    EXPECT_EQ(slow.suggestedInterval, 3u);
    // An unusable interval does not turn the slow-down into a failure; it only leaves the
    // suggestion empty.
    for (json bad : {json(-1), json(2.5), json("7"), json(nullptr)}) {
        auto v = classify_poll_failure(400, body("slow_down", {{"interval", bad}}));
        EXPECT_EQ(v.action, A::SlowDown);
        EXPECT_FALSE(v.suggestedInterval) << bad;
    }

    struct Fail {
        std::uint16_t status;
        const char* code;
        const char* want_code;
        ErrorKind kind;
        const char* message;
    };
    // A null message means the text is not checked. The first three codes get their own message,
    // and expired_token does so even with status 500.
    const Fail fails[] = {
        {403, "access_denied", "access_denied", ErrorKind::Access, "The login request was denied in the browser."},
        {500, "expired_token", "error", ErrorKind::General, "The login code expired. Run `qvl login` again."},
        {410, "invalid_grant", "error", ErrorKind::General, "The login code is no longer valid. Run `qvl login` again."},
        // A pending or slow-down code with another status is no retry.
        {401, "authorization_pending", "auth_required", ErrorKind::Auth, nullptr},
        {500, "slow_down", "slow_down", ErrorKind::General, nullptr},
        {400, "something_else", "something_else", ErrorKind::General, nullptr},
    };
    for (const auto& f : fails) {
        auto v = classify_poll_failure(f.status, body(f.code));
        // Must stop the test here, since the error read below is expected only with a Fail
        // verdict.
        ASSERT_EQ(v.action, A::Fail) << f.code;
        EXPECT_EQ(v.error->code, f.want_code) << f.code;
        EXPECT_EQ(v.error->kind, f.kind) << f.code;
        if (f.message) {
            EXPECT_EQ(v.error->message, f.message);
        }
    }
}

TEST(AuthSignIn, SlowDownInterval) {
    // The interval has to grow: a suggestion of 3 is below the current 5, so the result is 5 + 1 =
    // 6, while 30 is taken as it is. At the maximum it stays put, because wrapping round would
    // give a very short wait.
    EXPECT_EQ(slowed_interval(5, 3), 6u);
    EXPECT_EQ(slowed_interval(5, 30), 30u);
    EXPECT_EQ(slowed_interval(5, std::nullopt), 10u);
    EXPECT_EQ(slowed_interval(UINT64_MAX, std::nullopt), UINT64_MAX);
}

json good_token() {
    // A braced list of plain strings becomes a JSON array, and one of key and value pairs an
    // object. The "extra" key is unknown to the reader and must be skipped.
    return json{{"accessToken", "qvl_abc"}, {"tokenId", "tok_1"},         {"scope", "write"},
                {"teamIds", {"t1", "t2"}},  {"expiresAt", "2027-01-01T00:00:00Z"},
                {"user", {{"id", "u1"}, {"email", "a@example.com"}, {"name", "A"}}}, {"extra", {1, 2}}};
}

// The token answer is read by the program's own reader.
api::Parsed<DeviceToken> read_token(const json& v) { return DeviceToken::deserialize(*parse_lenient_json(v.dump())); }

TEST(AuthSignIn, DeviceTokenReader) {
    auto t = read_token(good_token());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->accessToken.view(), "qvl_abc");
    EXPECT_EQ(t->teamIds, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(t->user.email, "a@example.com");

    // The reader also takes the fields as an array without names, so the order of this list is
    // part of what is tested.
    json arr = json::array();
    for (const char* k : {"accessToken", "tokenId", "scope", "teamIds", "expiresAt", "user"}) arr.push_back(good_token()[k]);
    auto own = read_token(arr);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->accessToken.view(), "qvl_abc");

    struct Bad {
        json value;
        const char* want;
    };
    json null_teams = good_token();
    null_teams["teamIds"] = nullptr;
    json no_user = good_token();
    // With two fields gone, the error names tokenId, which comes before user in field order.
    no_user.erase("user");
    no_user.erase("tokenId");
    json short_arr = arr;
    short_arr.erase(5);
    json long_arr = arr;
    long_arr.push_back(1);
    json bad_user = good_token();
    bad_user["user"].erase("email");
    const Bad bads[] = {
        {null_teams, "invalid type: null, expected a sequence"},
        {no_user, "missing field `tokenId`"},
        {short_arr, "invalid length 5, expected struct DeviceToken with 6 elements"},
        {long_arr, "invalid length 7, expected fewer elements in array"},
        {json("qvl_x"), "invalid type: string \"qvl_x\", expected struct DeviceToken"},
        {json(nullptr), "invalid type: null, expected struct DeviceToken"},
        {bad_user, "missing field `email`"},
    };
    for (const auto& b : bads) {
        auto p = read_token(b.value);
        ASSERT_FALSE(p) << b.value;
        EXPECT_EQ(p.error(), b.want);
    }
}

TEST(AuthSignIn, TokenPrefix) {
    EXPECT_TRUE(has_token_prefix("qvl_"));
    EXPECT_TRUE(has_token_prefix("qvl_abc"));
    // The prefix is case-sensitive and must stand at the very start, underscore included; "qvl_"
    // with nothing after it passes above.
    for (const char* bad : {"", "qvl", "QVL_abc", "xqvl_", "ghp_abc"}) EXPECT_FALSE(has_token_prefix(bad)) << bad;
}

}  // namespace
}  // namespace qvl
