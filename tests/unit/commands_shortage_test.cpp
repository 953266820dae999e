// Commands whose effect lives on the service, short of memory at each
// allocation in turn and ending as qvl does (refused_allocations.hpp): what
// they say matches what the service holds.
#include <gtest/gtest.h>

#include <string>

#include "api_fake_service.hpp"
#include "commands/create.hpp"
#include "commands/doctor.hpp"
#include "fsx_test_support.hpp"
#include "mcp/dispatch.hpp"
#include "platform/files.hpp"
#include "refused_allocations.hpp"
#include "text/secure_json.hpp"

namespace qvl {
namespace {

using namespace test;

class CommandShortageTest : public SignedInFakeTest {
protected:
    void SetUp() override {
        fake_->reset();
        token_ = fake_->signed_in("write");
        fake_->control("identity", {{"userId", fake_->user_id}});
        nlohmann::json profile{{"server", fake_->url}, {"userId", fake_->user_id}, {"email", "alice@example.com"},
                               {"tokenId", "tok"},     {"scope", "write"},         {"teamIds", nlohmann::json::array()},
                               {"token", token_},      {"expiresAt", "2099-01-01T00:00:00Z"}};
        write_file(dir_ / "config.json",
                   nlohmann::json{{"version", 1}, {"currentProfile", "work"}, {"profiles", {{"work", profile}}}}.dump());
    }

    bool said(const ChildRun& run, const std::string& text) const { return run.said.find(text) != std::string::npos; }

    TempDir dir_;
    EnvGuard env_{{"QVL_CONFIG_DIR", dir_.path().string()}, {"QVL_TOKEN", std::nullopt},
                  {"QVL_SERVER", std::nullopt}, {"QVL_PROFILE", std::nullopt}};
};


// An asset the service holds was told as created, or as a write the service
// may have applied, or as created before memory ran out; one it does not
// hold was never told as created.
TEST_F(CommandShortageTest, CreateTellsWhatTheServiceHolds) {
    write_file(dir_ / "secret", "hunter2");
    cli::CreateArgs args;
    args.team = "team-one";
    args.secret_file = dir_ / "secret";
    // Some 6,000 allocations, each run with its service calls; the last
    // 120 read the answer and tell the outcome.
    const SweepSample sample{40, 120, 60};
    long n = 0;
    for (long count : {-1L, 1L}) {
        sweep_refusals_in_child(
            count, [&] { args.name = "asset " + std::to_string(++n); },
            [&] { run_create_command(args, std::string("work"), false); },
            [&](long k, const ChildRun& run) {
                const std::string at = "refusing " + std::to_string(count) + " from " + std::to_string(k) + ": ";
                EXPECT_EQ(run.signal, 0) << at << run.said;
                const nlohmann::json state = fake_->control("state", {}, "GET");
                bool held = false;
                for (const auto& [id, asset] : state["assets"].items()) held = held || asset["name"] == args.name;
                const bool failed = said(run, "error: ");
                const bool told_created = said(run, "Created " + args.name) && !failed;
                EXPECT_FALSE(told_created && !held) << at << run.said;
                if (held) {
                    EXPECT_TRUE(told_created || said(run, "the server may or may not have applied it") ||
                                said(run, "The asset was created on the server before memory ran out"))
                        << at << run.said;
                }
            },
            sample);
    }
}

// A request the service holds was answered, or its call's error tells it as
// made before memory ran out, or as a request the service may have applied;
// one told made is held. A call whose answer could not be made at all gets
// the one prepared before it (the tool's note), which the protocol sends.
TEST_F(CommandShortageTest, McpRequestAccessTellsWhatTheServiceHolds) {
    const std::string bob = fake_->control("user", {{"email", "bob@example.com"}, {"name", "Bob"}})["id"];
    const nlohmann::json successor{{"role", "successor"}, {"canView", false}, {"isRecipient", false}};
    const std::string asset = fake_->control("asset", {{"teamId", fake_->team_id},
                                                       {"creatorId", bob},
                                                       {"name", "Backup key"},
                                                       {"viewerAccess", {{fake_->user_id, successor}}}})["id"];
    fake_->control("checkpoint");
    const mcp::McpServer server(dir_.path(), std::string("work"), mcp::McpOptions{});
    const SecureJson args = *parse_lenient_json(R"({"assetId": ")" + asset + R"(", "type": "standard"})");
    const std::string made = "The access request was made on the server before memory ran out";
    // Some 650 allocations; the last 120 read the answer and tell the outcome.
    const SweepSample sample{20, 120, 60};
    for (long count : {-1L, 1L}) {
        sweep_refusals_in_child(
            count, [&] { fake_->control("rollback"); },
            [&] {
                const nlohmann::json r = mcp::call_tool(server, "request_access", &args);
                (void)platform::write_line(STDOUT_FILENO, "result: " + r.dump());
            },
            [&](long k, const ChildRun& run) {
                const std::string at = "refusing " + std::to_string(count) + " from " + std::to_string(k) + ": ";
                EXPECT_EQ(run.signal, 0) << at << run.said;
                const nlohmann::json state = fake_->control("state", {}, "GET");
                bool held = false;
                for (const auto& [id, r] : state["accessRequests"].items()) held = held || r["assetId"] == asset;
                const std::size_t line = run.said.find("result: ");
                if (line == std::string::npos) return;
                const std::size_t from = line + std::string_view("result: ").size();
                const nlohmann::json r = nlohmann::json::parse(run.said.substr(from, run.said.find('\n', from) - from));
                const bool failed = r["isError"] == true;
                const std::string message = failed ? r["structuredContent"]["message"].get<std::string>() : "";
                const bool told_made = message.find(made) != std::string::npos;
                EXPECT_FALSE((!failed || told_made) && !held) << at << run.said;
                if (held) {
                    const bool told_maybe = message.find("may or may not have applied it") != std::string::npos;
                    EXPECT_TRUE(!failed || told_made || told_maybe) << at << run.said;
                }
            },
            sample);
    }
}

// A check that memory ran short for says so, and sends nobody to log in or
// to check the connection. Without a lease the unlock check fails, as it
// does with memory.
TEST_F(CommandShortageTest, DoctorNamesMemory) {
    const SweepSample sample{100};
    for (long count : {-1L, 1L}) {
        sweep_refusals_in_child(
            count, [] {}, [] { run_doctor_command(cli::Doctor{}, std::string("work"), false); },
            [&](long k, const ChildRun& run) {
                const std::string at = "refusing " + std::to_string(count) + " from " + std::to_string(k) + ": ";
                EXPECT_EQ(run.signal, 0) << at << run.said;
                EXPECT_FALSE(said(run, "Run qvl login") || said(run, "Check server connectivity")) << at << run.said;
                if (said(run, "error: ") && !said(run, "error: Unlock is required for secret operations.")) {
                    EXPECT_TRUE(said(run, "ut of memory")) << at << run.said;
                }
            },
            sample);
    }
}

}  // namespace
}  // namespace qvl
