// Lease liveness against the fake service: the answers of a status check,
// the side-by-side checks of a watch, and the small lease reads of the
// session and the MCP lease watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>
#include <thread>

#include "api/lease_calls.hpp"
#include "api_fake_service.hpp"
#include "config/session.hpp"
#include "fsx_test_support.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_files/live_leases.hpp"
#include "lease/liveness.hpp"
#include "lease_test_support.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {
namespace {

using test::error_of;
using test::read_file;
using test::TempDir;
using test::time_in;
using test::write_file;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reduces a check to one word, so that a failed ASSERT_STREQ prints which of the outcomes came
// back. Whatever is neither live nor ended is told as "failed".
const char* verdict(const LeaseCheck& c) {
    if (std::holds_alternative<LeaseLive>(c)) return "live";
    return std::holds_alternative<LeaseEnded>(c) ? "ended" : "failed";
}

// Meant for ended or failed checks. On a live one std::get throws std::bad_variant_access, so a
// test asserts the verdict or skips the live case before it reads the error.
const CliError& error_in(const LeaseCheck& c) {
    if (const auto* e = std::get_if<LeaseEnded>(&c)) return e->error;
    return std::get<LeaseFailed>(c).error;
}

// Measured on the steady clock, so a change of the system time during a test cannot upset the
// bounds on elapsed time.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class LeaseLivenessTest : public test::SignedInFakeTest {
protected:
    // The next status request for this lease gets this answer.
    static void answer(const std::string& leaseId, nlohmann::json rule, const char* table = "leases") {
        // The rule is taken by value because the request to match is added here. Callers give just
        // the answer: status, body, raw text or delay. The table name picks the route, "leases"
        // for an unlock lease and "ring-leases" for a keyring lease.
        rule["method"] = "GET";
        rule["path"] = std::string("/api/cli/") + table + "/" + leaseId + "/status";
        fake_->force(std::move(rule));
    }

    // An unlock lease file of its own for each lease, so that each may be watched.
    LeaseRef lease_on_disk(const std::string& leaseId, const std::string& expiresAt) {
        // The id and path in the returned reference are those of the file just written, so the
        // lease counts as unchanged until a test retires it. The expiry goes into the file alone:
        // a test that wants the watch to mind the clock must put it in watch.expiries too.
        LeaseFile f;
        f.leaseId = leaseId;
        f.expiresAt = expiresAt;
        f.localKey = SecretString(std::string_view("k"));
        const fs::path path = dir_ / ("lease-" + leaseId + ".json");
        write_lease_file(path, f);
        return LeaseRef{LeaseKind::Personal, leaseId, path};
    }

    TempDir dir_;
};

TEST_F(LeaseLivenessTest, StatusAnswers) {
    const std::string later = "2099-01-01T00:00:00Z";
    // Expected for a plain 404 and for a 403 whose error is cli_route_denied. A 403 with
    // "forbidden" ends the lease instead, so the error code in the body matters as well as the
    // status.
    const std::string older = "The server does not offer lease status checks; it is older than this qvl.";
    struct Case {
        const char* name;
        nlohmann::json rule;
        const char* verdict;
        std::string message;  // of the error; empty for live or to skip
        // The default lets rows leave the kind out; the keyring row is the one that names it, and
        // it is then asked on the other route.
        LeaseKind kind = LeaseKind::Personal;
    } cases[] = {
        {"object", {{"body", {{"expiresAt", later}, {"other", 1}}}}, "live", ""},
        {"array", {{"body", nlohmann::json::array({later})}}, "live", ""},
        {"gone", {{"status", 410}, {"body", {{"error", "lease_expired"}}}}, "ended", ""},
        {"keyring gone", {{"status", 410}, {"body", {{"error", "lease_expired"}}}}, "ended", "", LeaseKind::Keyring},
        {"token revoked", {{"status", 401}, {"body", {{"error", "unauthorized"}}}}, "ended", ""},
        {"forbidden", {{"status", 403}, {"body", {{"error", "forbidden"}}}}, "ended", ""},
        {"older 404", {{"status", 404}, {"body", {{"error", "not_found"}}}}, "failed", older},
        {"older 403", {{"status", 403}, {"body", {{"error", "cli_route_denied"}}}}, "failed", older},
        {"server error", {{"status", 500}, {"body", {{"error", "boom"}}}}, "failed", ""},
        {"not a string", {{"body", {{"expiresAt", 5}}}},
         "failed", "Unexpected response from the server: invalid type: integer `5`, expected a string"},
        {"missing", {{"body", nlohmann::json::object()}},
         "failed", "Unexpected response from the server: missing field `expiresAt`"},
        {"repeated", {{"raw", R"({"expiresAt":")" + later + R"(","expiresAt":")" + later + R"("})"}},
         "failed", "Unexpected response from the server: duplicate field `expiresAt`"},
        {"empty array", {{"body", nlohmann::json::array()}}, "failed", ""},
        {"two elements", {{"body", nlohmann::json::array({later, later})}}, "failed", ""},
        {"not a record", {{"body", "text"}}, "failed", ""},
    };
    for (const auto& c : cases) {
        // The rows share the same assertions, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        // The table must follow the kind. Otherwise the check would ask on a route for which no
        // answer was forced, and the forced one would be left for a later row.
        answer("lease_1", c.rule, c.kind == LeaseKind::Personal ? "leases" : "ring-leases");
        LeaseCheck got = check_lease_status(c.kind, "lease_1", client());
        ASSERT_STREQ(verdict(got), c.verdict);
        // A live check carries no error, and error_in would throw on it.
        if (std::holds_alternative<LeaseLive>(got)) continue;
        const CliError& e = error_in(got);
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message);
        }
        // A row expected to end needs a status of its own: c.rule is const here, and operator[] on
        // a const json object must not be given a missing key.
        if (std::holds_alternative<LeaseEnded>(got)) {
            EXPECT_EQ(e.status, c.rule["status"].get<std::uint16_t>());  // the service's mapped error
        } else if (c.message == older || c.message.rfind("Unexpected", 0) == 0) {
            // These errors are worded by the client and not taken from the service, so they carry
            // the general code and kind and no hint. For rows with no message, such as "server
            // error" or "two elements", the verdict alone is checked.
            EXPECT_EQ(e.code, "error");
            EXPECT_EQ(e.kind, ErrorKind::General);
            EXPECT_FALSE(e.hint);
        }
    }
}

TEST_F(LeaseLivenessTest, RealLeaseIsLiveUntilRevoked) {
    auto identity = fake_->control("identity", {{"userId", fake_->user_id}});
    // No answer is forced in this test: the lease is made through the API with 600 seconds to run,
    // and the fake service answers from its own state.
    auto created = api::create_lease(client(), {identity["id"].get<std::string>(), 600});
    EXPECT_STREQ(verdict(check_lease_status(LeaseKind::Personal, created.leaseId, client())), "live");
    // The revocation is made behind the client's back. The same id is live before it and ended
    // after it, so the second check must have asked the service again rather than reuse the first
    // answer.
    fake_->control("lease", {{"id", created.leaseId}, {"revoked", true}});
    EXPECT_STREQ(verdict(check_lease_status(LeaseKind::Personal, created.leaseId, client())), "ended");
}

TEST_F(LeaseLivenessTest, EndedAnswerDoesNotWaitForSlowOnes) {
    LeaseWatch watch;
    // The slow lease is listed first on purpose: checks made one after another in list order would
    // sit through its 8 seconds before they saw the ended one.
    watch.leases = {lease_on_disk("slow", time_in(600)), lease_on_disk("ended", time_in(600))};
    watch.expiries = {time_in(600), time_in(600)};
    answer("slow", {{"delay", 8}, {"body", {{"expiresAt", time_in(600)}}}});
    answer("ended", {{"status", 401}, {"body", {{"error", "unauthorized"}}}});
    const auto start = Clock::now();
    LeaseCheck got = check_leases_live(watch, client());
    // Well below the 8 second delay, yet with room for a slow machine. Passing means the call
    // returned on the 401 without waiting for the other answer.
    EXPECT_LT(seconds_since(start), 4.0);
    ASSERT_STREQ(verdict(got), "ended");
    EXPECT_EQ(error_in(got).status, 401);
}

TEST_F(LeaseLivenessTest, FirstFailureToFinishIsKept) {
    LeaseWatch watch;
    // The list order is the reverse of the finishing order for the two failures. "late" comes
    // first but answers 404 after a second, while "early" answers 500 at once, so a result picked
    // by position would show 404 instead of 500.
    watch.leases = {lease_on_disk("late", time_in(600)), lease_on_disk("early", time_in(600)),
                    lease_on_disk("fine", time_in(600))};
    answer("late", {{"delay", 1.0}, {"status", 404}});
    answer("early", {{"status", 500}, {"body", {{"error", "boom"}}}});
    answer("fine", {{"body", {{"expiresAt", time_in(600)}}}});
    LeaseCheck got = check_leases_live(watch, client());
    // The live answer for "fine" does not make up for a failure of another lease.
    ASSERT_STREQ(verdict(got), "failed");
    EXPECT_EQ(error_in(got).status, 500);

    // A forced answer serves one request, so the second round needs new ones. With three good
    // answers the same watch is live, which shows that the earlier failure left nothing behind in
    // it.
    answer("late", {{"body", {{"expiresAt", time_in(600)}}}});
    answer("early", {{"body", nlohmann::json::array({time_in(600)})}});
    answer("fine", {{"body", {{"expiresAt", time_in(600)}}}});
    EXPECT_STREQ(verdict(check_leases_live(watch, client())), "live");
}

// A round's failures together: the first, unless a later one is a shortage
// of memory, which is never told as a lost or failed request.
TEST(LeaseRound, AShortageOutranksOtherFailures) {
    // The verdict is computed directly from given answers, with no requests. The watch has no
    // leases and an expiry ten minutes off, so neither a file nor the clock decides the outcome.
    LeaseWatch watch;
    watch.expiries.push_back(time_in(600));
    const LeaseCheck oom = LeaseFailed{CliError::out_of_memory("the request")};
    const LeaseCheck boom = LeaseFailed{CliError::general("boom")};
    // An empty optional is a check without an answer. In the first row the shortage in third place
    // beats the earlier "boom". In the second the missing answer stands first and is told instead
    // of "boom". In the third the ended lease wins, although the shortage is listed before it.
    const struct {
        std::vector<std::optional<LeaseCheck>> answers;
        const char* told;
    } cases[] = {
        {{boom, std::nullopt, oom}, "Out of memory: the request needed more memory than the system would give."},
        {{std::nullopt, boom}, "Cannot complete lease status checks."},
        {{oom, LeaseLive{}, LeaseEnded{locked_error("gone")}}, "gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_in(lease_round_verdict(watch, c.answers)).message, c.told);
}

TEST_F(LeaseLivenessTest, ChecksThatRunOutOfTimeFail) {
    LeaseWatch watch;
    watch.leases = {lease_on_disk("a", time_in(600)), lease_on_disk("b", time_in(600))};
    // Both answers are held back for 5 seconds, far past the 300 milliseconds allowed below, so no
    // check can finish in time.
    answer("a", {{"delay", 5}, {"body", {{"expiresAt", time_in(600)}}}});
    answer("b", {{"delay", 5}, {"body", {{"expiresAt", time_in(600)}}}});
    const auto start = Clock::now();
    LeaseCheck got = check_leases_live(watch, client(), CancelToken::none(), std::chrono::milliseconds(300));
    // Less than the 5 second delay, so the call must have given up on the requests rather than
    // waited them out.
    EXPECT_LT(seconds_since(start), 3.0);
    // Running out of time is a failure and not an end: nothing was learned about the leases
    // themselves.
    ASSERT_STREQ(verdict(got), "failed");
    EXPECT_EQ(error_in(got).message, "Lease status check timed out.");
    EXPECT_EQ(error_in(got).code, "error");
}

TEST_F(LeaseLivenessTest, LocalChangesEndTheWatch) {
    // Gives the code and message in one string, and checks the kind and the hint on the way. If
    // the watch did not end, the bare verdict is returned, so the comparison below fails with
    // "live" or "failed" in its output instead of throwing.
    const auto ended = [](const LeaseCheck& c) {
        if (!std::holds_alternative<LeaseEnded>(c)) return std::string(verdict(c));
        const CliError& e = error_in(c);
        EXPECT_EQ(e.kind, ErrorKind::Locked);
        EXPECT_TRUE(e.hint);
        return e.code + ": " + e.message;
    };
    const std::string locked = "locked: An unlock lease ended while the program was running.";

    // Expires while its status request is in flight: the service's word comes too late.
    LeaseWatch watch;
    // Computed once, so the file, the watch and the service's answer hold the same time. The lease
    // runs out after 1.5 seconds and the answer comes after 2.0, so a live answer meets an expiry
    // that has already passed.
    const std::string soon = time_in(1.5);
    watch.leases = {lease_on_disk("soon", soon)};
    watch.expiries = {soon};
    answer("soon", {{"delay", 2.0}, {"body", {{"expiresAt", soon}}}});
    EXPECT_EQ(ended(check_leases_live(watch, client())), locked);

    // Already over before any request: nothing is asked.
    const std::size_t asked = fake_->requests().size();
    // The same watch again: its expiry has passed by now, so the clock alone decides.
    EXPECT_EQ(ended(check_leases_live(watch, client())), locked);
    // The expiry is ten minutes off here, so what ends this watch is the lease file, retired after
    // the reference to it was taken.
    watch = LeaseWatch{{lease_on_disk("retired", time_in(600))}, {time_in(600)}};
    retire_lease_file(watch.leases[0].path, "retired");
    EXPECT_EQ(ended(check_leases_live(watch, client())), locked);
    // An expiry that cannot be parsed counts as already over, not as having no limit.
    watch = LeaseWatch{{}, {"not a time"}};
    EXPECT_EQ(ended(check_leases_live(watch, client())), locked);
    // The count was taken after the first request, so equality proves that the three checks above
    // were settled locally.
    EXPECT_EQ(fake_->requests().size(), asked);

    // No leases: only the clock.
    watch = LeaseWatch{{}, {time_in(600)}};
    // With nothing to ask about and time left, the result is live rather than a failure for want
    // of answers.
    EXPECT_STREQ(verdict(check_leases_live(watch, client())), "live");
}

TEST_F(LeaseLivenessTest, InterruptEndsTheWaitPromptly) {
    // No expiries are given, so the clock cannot end this watch. What is left is the answer after
    // 8 seconds or the cancellation after 0.2.
    LeaseWatch watch{{lease_on_disk("slow", time_in(600))}, {}};
    answer("slow", {{"delay", 8}, {"body", {{"expiresAt", time_in(600)}}}});
    CancelToken cancel;
    // The thread holds a reference to the token, so it must be joined before the token goes out of
    // scope.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.cancel(2);
    });
    const auto start = Clock::now();
    // An interrupt leaves the call as a thrown error, not as a LeaseCheck. error_of hands it back
    // as a value, so the join below is still reached.
    CliError e = error_of([&] { check_leases_live(watch, client(), cancel); });
    interrupter.join();
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(e.kind, ErrorKind::Interrupted);
    // 128 plus the 2 given to cancel, as shells report a process ended by that signal.
    EXPECT_EQ(e.exit_code(), 130);
}

// Many checks at once on copies of one client: each transfer has a connection
// cache of its own, and only what libcurl shares between threads is shared.
// Built with QVL_TSAN, this is the race check of the client.
TEST_F(LeaseLivenessTest, ConcurrentChecksOnOneClient) {
    auto identity = fake_->control("identity", {{"userId", fake_->user_id}});
    LeaseWatch watch;
    // Each lease gets its own file and expiry, so one call has six leases to check side by side.
    for (int i = 0; i < 6; ++i) {
        auto created = api::create_lease(client(), {identity["id"].get<std::string>(), 600});
        watch.leases.push_back(lease_on_disk(created.leaseId, created.expiresAt));
        watch.expiries.push_back(created.expiresAt);
    }
    // The four threads use this one const object by reference. It and the watch must stay alive
    // and unchanged until the joins.
    const api::ApiClient shared = client();
    std::vector<std::thread> threads;
    std::atomic<int> live{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The workers count and do not assert. Four threads with five rounds make 20 calls, so
            // one result that is not live leaves the total short.
            for (int round = 0; round < 5; ++round)
                if (std::holds_alternative<LeaseLive>(check_leases_live(watch, shared))) ++live;
        });
    }
    // The joins come before the count is read and before the objects captured by reference are
    // destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(live.load(), 20);
}

TEST(LeaseTimes, MinSecondsLeft) {
    // The first argument is a ceiling and the result is in whole seconds: of 30, 10.5 and 100 the
    // least is 10.5, cut to 10. The extra half second keeps the result at 10 although a little
    // time passes before the call.
    EXPECT_EQ(min_seconds_left(30, {time_in(10.5), time_in(100)}), 10u);
    // A time already past gives 0 and not a negative or wrapped number, and so does text that is
    // not a time. With no times at all the ceiling itself comes back.
    EXPECT_EQ(min_seconds_left(30, {time_in(100), time_in(-1), time_in(5.5)}), 0u);
    EXPECT_EQ(min_seconds_left(30, {"garbage"}), 0u);
    EXPECT_EQ(min_seconds_left(30, {}), 30u);
}

TEST(LeaseTimes, CollectLiveLeases) {
    TempDir dir;
    // Directories that do not exist yet mean no leases, not an error.
    EXPECT_TRUE(collect_live_leases(dir.path(), "work").empty());

    const std::string mine = time_in(600), ring = time_in(900);
    LeaseFile f;
    f.leaseId = "lease_1";
    f.expiresAt = mine;
    f.localKey = SecretString(std::string_view("k"));
    write_lease_file(lease_file_path_for(dir.path(), "work"), f);
    // The keyring id also forms the file name, so the prefixes a_ to d_ fix the order in which the
    // files are listed. A retired file is written without a local key.
    auto ring_file = [&](const std::string& keyring, const std::string& expires, bool retired) {
        RingLeaseFile r;
        r.leaseId = "rlease_" + keyring;
        r.keyringId = keyring;
        r.expiresAt = expires;
        r.tokenFingerprint = "0123456789abcdef";
        r.retired = retired;
        if (!retired) r.localKey = SecretString(std::string_view("k"));
        write_ring_lease_file(dir.path(), "work", r);
    };
    ring_file("a_expired", time_in(-5), false);
    ring_file("b_live", ring, false);
    ring_file("c_retired", time_in(600), true);
    // Cut off after the opening brace. A file that cannot be read must be passed over, not make
    // the whole collection fail.
    write_file(dir / "ring-leases/work/d_corrupt.json", "{");
    // The unlock lease comes first and then the one live keyring lease; the expired, retired and
    // corrupt files add nothing. The times are returned as the exact strings that were written.
    EXPECT_EQ(collect_live_leases(dir.path(), "work"), (std::vector<std::string>{mine, ring}));
    EXPECT_TRUE(collect_live_leases(dir.path(), "other").empty());

    // The unlock lease and the keyring leases are judged apart: with the first retired, the
    // keyring lease is still collected.
    retire_lease_file(lease_file_path_for(dir.path(), "work"), "lease_1");
    EXPECT_FALSE(read_live_lease(dir.path(), "work"));
    EXPECT_EQ(collect_live_leases(dir.path(), "work"), std::vector<std::string>{ring});
    // A corrupt unlock lease reads as no live lease, without throwing.
    write_file(lease_file_path_for(dir.path(), "work"), "not json");
    EXPECT_FALSE(read_live_lease(dir.path(), "work"));
}

TEST_F(LeaseLivenessTest, FetchWhoamiRefreshesTheSessionOnly) {
    // The server and token are real so that the request can succeed; the user, email, token id,
    // scope and expiry are out of date so that a refresh shows. The expiry long past does not keep
    // the request from being sent.
    nlohmann::json stale{{"server", fake_->url}, {"userId", "old_user"}, {"email", "old@example.com"},
                         {"tokenId", "old_tok"}, {"scope", "write"},      {"teamIds", nlohmann::json::array()},
                         {"token", token_},      {"expiresAt", "2000-01-01T00:00:00Z"}};
    write_file(dir_ / "config.json",
               nlohmann::json{{"version", 1}, {"currentProfile", "work"}, {"profiles", {{"work", stale}}}}.dump());
    SessionContext session = resolve_mcp_session(dir_.path(), std::string("work"));
    // Kept to prove at the end that the refresh changed the session in memory and left the file as
    // it was, byte for byte.
    const std::string config = read_file(dir_ / "config.json");

    fake_->force({{"method", "GET"}, {"path", "/api/cli/whoami"}, {"status", 500}, {"body", {{"error", "boom"}}}});
    EXPECT_EQ(error_of([&] { fetch_whoami(session, client()); }).status, 500);
    // The session is replaced only after a good answer, so a failed request leaves the old profile
    // whole.
    EXPECT_EQ(session.profile->userId, "old_user");

    // The forced 500 is used up, so this request gets the fake service's own answer.
    Profile got = fetch_whoami(session, client());
    EXPECT_EQ(got.userId, fake_->user_id);
    EXPECT_EQ(got.email, "alice@example.com");
    EXPECT_EQ(got.scope, "read");
    EXPECT_NE(got.tokenId, "old_tok");
    EXPECT_NE(got.expiresAt, "2000-01-01T00:00:00Z");
    // The server and token carry over from the session unchanged, while the account fields above
    // come from the answer.
    EXPECT_EQ(got.server, fake_->url);
    EXPECT_EQ(got.token.view(), token_);
    EXPECT_EQ(session.profile->userId, fake_->user_id);
    EXPECT_EQ(session.profile->tokenId, got.tokenId);
    EXPECT_EQ(read_file(dir_ / "config.json"), config);

    // Without a profile the call fails with auth_required and does not create one.
    session.profile.reset();
    EXPECT_EQ(error_of([&] { fetch_whoami(session, client()); }).code, "auth_required");
    EXPECT_FALSE(session.profile);
}

}  // namespace
}  // namespace qvl
