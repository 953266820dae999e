// Leases end to end against the fake service: storing, opening into an
// UnlockedVault, decrypting, the guard, locking and revoking.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "api/lease_calls.hpp"
#include "config/session.hpp"
#include "fsx_test_support.hpp"
#include "api_fake_service.hpp"
#include "config/gate.hpp"
#include "lease_files/lease_file.hpp"
#include "lease/lock.hpp"
#include "lease/store.hpp"
#include "config/lock_epoch.hpp"
#include "lease_files/ring_lease_file.hpp"
#include "lease/unlocked_vault.hpp"
#include "commands/lock.hpp"
#include "commands/unlock.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "platform/files.hpp"
#include "refused_allocations.hpp"

namespace qvl {
namespace {

using namespace test;

std::string run_and_capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

class LeaseVaultTest : public test::SignedInFakeTest {
protected:
    void SetUp() override {
        SignedInFakeTest::SetUp();
        identity_ = fake_->control("identity", {{"userId", fake_->user_id}});
        nlohmann::json profile{{"server", fake_->url}, {"userId", fake_->user_id}, {"email", "alice@example.com"},
                               {"tokenId", "tok"},     {"scope", "read"},          {"teamIds", nlohmann::json::array()},
                               {"token", token_},      {"expiresAt", "2099-01-01T00:00:00Z"}};
        write_file(dir_ / "config.json",
                   nlohmann::json{{"version", 1}, {"currentProfile", "work"}, {"profiles", {{"work", profile}}}}.dump());
        session_ = resolve_session(dir_.path(), "work");
    }

    // What `unlock` does once it holds the identity: a lease on the service,
    // the identity sealed under its share, stored under the gate.
    LeaseFile store_lease(bool raw = false) {
        const std::uint64_t epoch = read_lock_epoch(dir_.path(), "work");
        auto created = api::create_lease(client(), {identity_["id"].get<std::string>(), 600});
        auto share = decode_key32(created.share.view());
        SecretBytes local = random_key32();
        LeaseFile f;
        f.leaseId = created.leaseId;
        f.server = fake_->url;
        f.userId = fake_->user_id;
        f.identityId = identity_["id"];
        f.publicKey = identity_["publicKey"];
        f.expiresAt = created.expiresAt;
        auto sealed = seal_lease(identity_["rawIdentity"].get<std::string>(), local, *share,
                                 lease_aad(f.server, f.leaseId, f.userId, f.identityId));
        f.iv = sealed.iv;
        f.ciphertext = sealed.ciphertext;
        if (raw) session_string_ = std::string(raw_session_string(f.leaseId, local).view());
        else f.localKey = base64url_encode(local);
        f.tokenFingerprint = token_fingerprint(token_);
        store_unlock_lease(session_, f, epoch);
        return f;
    }

    vault::SealedPayload secret_for(const std::string& recipient, const std::string& text) {
        vault::SealedPayload p;
        p.secret = fake_->control("encrypt", {{"recipients", {recipient}}, {"plaintext", text}})["ciphertext"];
        return p;
    }

    TempDir dir_;
    nlohmann::json identity_;
    SessionContext session_;
    std::string session_string_;
};

TEST_F(LeaseVaultTest, AStoredLeaseOpensAndDecrypts) {
    LeaseFile stored = store_lease();
    EXPECT_EQ(test::mode_of(dir_ / "lease-work.json"), 0600u);
    UnlockedVault v = open_vault_for_reveal(session_, client(), fake_->team_id);
    ASSERT_EQ(v.keys().size(), 1u);
    EXPECT_EQ(v.leases()[0].leaseId, stored.leaseId);
    auto out = v.decrypt(secret_for(identity_["publicKey"], "hunter2"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->content.content.secret->view(), "hunter2");
    EXPECT_EQ(out->coveringLeaseId, stored.leaseId);
    EXPECT_EQ(v.usedKey(), 0u);
    EXPECT_NO_THROW(v.ensure_unchanged());
}

TEST_F(LeaseVaultTest, ARawLeaseNeedsItsSessionString) {
    store_lease(true);
    {
        test::EnvGuard env{{"QVL_SESSION", ""}};
        auto e = error_of([&] { open_vault_for_reveal(session_, client(), fake_->team_id); });
        EXPECT_EQ(e.message,
                  "This lease was created with `qvl unlock --raw`; set QVL_SESSION to the printed session string.");
        EXPECT_EQ((*e.details)["reason"], "raw_session_unavailable");
    }
    test::EnvGuard env{{"QVL_SESSION", "  " + session_string_ + "=\n"}};
    EXPECT_NO_THROW(open_vault_for_reveal(session_, client(), fake_->team_id));
}

TEST_F(LeaseVaultTest, OpeningFailuresAreLockedErrors) {
    EXPECT_EQ(error_of([&] { open_vault_for_reveal(session_, client(), fake_->team_id); }).message,
              "The vault is locked.");
    EXPECT_FALSE(fs::exists(dir_ / "lease-work.lock"));  // nothing opened without a lease file

    LeaseFile f = store_lease();
    fake_->control("lease", {{"id", f.leaseId}, {"revoked", true}});
    auto e = error_of([&] { open_vault_for_reveal(session_, client(), fake_->team_id); });
    EXPECT_EQ(e.code, "lease_expired");
    EXPECT_EQ(e.status, 410);
    EXPECT_TRUE(read_lease_file(dir_ / "lease-work.json")->retired);
    // A tombstone fails at once, without asking the service.
    fake_->control("log", {}, "DELETE");
    EXPECT_EQ(error_of([&] { open_vault_for_reveal(session_, client(), fake_->team_id); }).message,
              "Your unlock lease has expired or was revoked.");
    EXPECT_TRUE(fake_->requests().empty());

    store_lease();
    auto other = session_;
    other.profile->token = SecretString(std::string_view("qvl_other"));
    EXPECT_EQ(error_of([&] { open_vault_for_reveal(other, client(), fake_->team_id); }).message,
              "The unlock lease was created by a different CLI token (after a new `qvl login`).");
    other = session_;
    other.profile->server = "http://LOCALHOST:1";
    EXPECT_EQ(error_of([&] { open_vault_for_reveal(other, client(), fake_->team_id); }).message,
              "The unlock lease belongs to a different server or account.");
}

TEST_F(LeaseVaultTest, StoringRefusesAfterALockAndReturnsThePreviousLease) {
    LeaseFile first = store_lease();
    LeaseFile second = store_lease();
    EXPECT_EQ(read_lease_file(dir_ / "lease-work.json")->leaseId, second.leaseId);

    const std::uint64_t epoch = read_lock_epoch(dir_.path(), "work");
    bump_lock_epoch(dir_.path(), "work");  // a lock meanwhile
    auto e = error_of([&] { store_unlock_lease(session_, first, epoch); });
    EXPECT_EQ(e.code, "unlock_superseded_by_lock");
    EXPECT_EQ(read_lease_file(dir_ / "lease-work.json")->leaseId, second.leaseId);

    auto again = store_unlock_lease(session_, first, read_lock_epoch(dir_.path(), "work"));
    ASSERT_TRUE(again.previous);
    EXPECT_EQ(again.previous->leaseId, second.leaseId);
}

// A new lease that was not stored is revoked: its warning, built before
// the store as one that could not be revoked for want of memory, follows
// the revocation's outcome; the error names what the warning names.
TEST_F(LeaseVaultTest, ANewLeaseNotStoredSettlesItsWarningByTheRevocation) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the revocation refused" : "revoked");
        if (refused) fake_->force({{"method", "DELETE"}, {"status", 500}, {"body", {{"error", "boom"}}}});
        const auto created = api::create_lease(client(), {identity_["id"].get<std::string>(), 600});
        UntoldWarnings untold;
        const std::size_t warning =
            untold.add(orphan_lease_note("lease", created.leaseId, kRevocationOutOfMemory, created.expiresAt));
        const CliError e = revoke_new_lease(CliError::general("The store failed."), client(), created, untold, warning);
        const bool revoked = fake_->control("state", {}, "GET")["leases"][created.leaseId]["revoked"].get<bool>();
        EXPECT_EQ(revoked, !refused);
        EXPECT_EQ(untold.any_standing(), refused);
        if (!refused) {
            EXPECT_EQ(e.message, "The store failed.");
            continue;
        }
        EXPECT_EQ(e.message, "The store failed. " + untold.standing_text());
        EXPECT_NE(e.message.find("could not be revoked ("), std::string::npos);
        EXPECT_EQ(e.message.find("(out of memory)"), std::string::npos) << e.message;
    }
}

TEST_F(LeaseVaultTest, LockRevokesDeletesAndBumpsTheEpoch) {
    LeaseFile f = store_lease();
    RingLeaseFile ring;
    ring.leaseId = "rl_gone";
    ring.keyringId = "kr";
    ring.tokenFingerprint = token_fingerprint(token_);
    write_ring_lease_file(dir_.path(), "work", ring);
    RingLeaseFile other = ring;
    other.leaseId = "rl_other";
    other.keyringId = "kr2";
    other.tokenFingerprint = token_fingerprint("qvl_someone_else");
    write_ring_lease_file(dir_.path(), "work", other);

    const std::uint64_t before = read_lock_epoch(dir_.path(), "work");
    LockReport r = lock_vault(session_);
    EXPECT_TRUE(r.hadLease);
    EXPECT_TRUE(r.serverRevoked);
    EXPECT_EQ(r.leaseId, f.leaseId);
    ASSERT_EQ(r.ringLeases.size(), 2u);
    EXPECT_FALSE(r.ringLeases[0].serverRevoked);  // unknown to the service: 404
    EXPECT_FALSE(r.ringLeases[1].serverRevoked);
    EXPECT_EQ(r.ringLeases[1].serverError,
              "the keyring lease was created by a different CLI token, which this one cannot revoke");
    EXPECT_FALSE(r.complete);
    EXPECT_GT(read_lock_epoch(dir_.path(), "work"), before);
    EXPECT_FALSE(fs::exists(dir_ / "lease-work.json"));
    EXPECT_TRUE(fake_->control("state", {}, "GET")["leases"][f.leaseId]["revoked"].get<bool>());

    // Nothing left: already locked, complete.
    LockReport again = lock_vault(session_);
    EXPECT_FALSE(again.hadLease);
    EXPECT_TRUE(again.complete);
}

TEST_F(LeaseVaultTest, LockWaitsForTheIntentFileButNotForAReveal) {
    store_lease();
    {
        LeaseGate held = acquire_lease_gate(dir_.path(), "work", std::chrono::seconds(1));
        auto e = error_of([&] { lock_vault(session_, std::chrono::milliseconds(200)); });
        EXPECT_EQ(e.code, "vault_busy");
        EXPECT_TRUE(fs::exists(dir_ / "lease-work.json"));
    }
    LeaseGate reveal = acquire_reveal_gate(dir_.path(), "work", std::chrono::seconds(1));
    LockReport r = lock_vault(session_, std::chrono::milliseconds(200));
    EXPECT_TRUE(r.revealInFlight);
    EXPECT_TRUE(r.serverRevoked);
    EXPECT_FALSE(fs::exists(dir_ / "lease-work.json"));
}

// `lock` short of memory at each allocation in turn, as qvl ends of it: the
// lease is revoked on the service, or the lock says it stays valid there
// (its report, or the warning built before the step when the shortage ends
// the command), or nothing was deleted: as `lock`, `lock --json` and the MCP
// lock tool, with the service answering or refusing the revocation.
TEST_F(LeaseVaultTest, ALockShortOfMemoryRevokesOrSaysTheLeaseStaysValid) {
    // Some 700 allocations a run; the last 250 revoke and answer.
    const test::SweepSample sample{60, 250, 60};
    test::EnvGuard env{{"QVL_CONFIG_DIR", dir_.path().string()}, {"QVL_TOKEN", std::nullopt},
                       {"QVL_SERVER", std::nullopt}, {"QVL_PROFILE", std::nullopt}};
    struct Case {
        bool json;
        bool service_refuses;  // every revocation answered 500: the lease stays valid whatever memory does
        bool mcp = false;      // the lock tool of `qvl mcp`, its answer on stdout
    };
    // As `qvl mcp` serves it, each answer written when made.
    const auto lock_tool = [&] {
        mcp::ProtocolServer server(
            std::make_shared<const mcp::McpServer>(dir_.path(), std::string("work"), mcp::McpOptions{}),
            mcp::Transport{[](std::string_view line) { return platform::write_line(STDOUT_FILENO, line) == 0; },
                           [](mcp::RequestTask task) { task.perform(); },
                           {}});
        server.handle_line(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
        server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"lock"}})");
    };
    for (const Case c : {Case{false, false}, Case{true, true}, Case{false, true}, Case{false, false, true},
                         Case{false, true, true}}) {
        if (c.service_refuses) fake_->force({{"method", "DELETE"}, {"status", 500}, {"times", nullptr}});
        for (long count : {-1L, 1L}) {
            std::string leaseId;
            long runs = 0;
            test::sweep_refusals_in_child(
                count, [&] { leaseId = store_lease().leaseId; },
                [&, json = c.json, mcp = c.mcp] {
                    if (mcp) return lock_tool();
                    run_lock_command(std::string("work"), json);
                },
                [&](long k, const test::ChildRun& run) {
                    ++runs;
                    const bool revoked = fake_->control("state", {}, "GET")["leases"][leaseId]["revoked"].get<bool>();
                    const bool warned = run.said.find("stays valid on the server until") != std::string::npos &&
                                        run.said.find("CLI token") != std::string::npos &&
                                        run.said.find("Account Security") != std::string::npos;
                    // --json and the tool: the document says the lease was not revoked.
                    const bool reported = run.said.find("\"serverRevoked\": false") != std::string::npos ||
                                          run.said.find("\"serverRevoked\":false") != std::string::npos;
                    const bool kept = fs::exists(dir_ / "lease-work.json");
                    const std::string at = std::string(c.mcp ? "mcp, " : "") + (c.json ? "--json, " : "") +
                                           (c.service_refuses ? "revocation refused, " : "") + "refusing " +
                                           std::to_string(count) + " from " + std::to_string(k) + ": ";
                    EXPECT_EQ(run.signal, 0) << at << run.said;
                    EXPECT_TRUE(revoked || warned || reported || kept) << at << run.said;
                },
                sample);
            EXPECT_GT(runs, 10);
        }
    }
}

// `unlock` short of memory at each allocation in turn: every lease the
// service made is revoked, or stored (a run that then fails says the unlock
// was saved), or the run says it stays valid; "Unlocked until" only when
// the unlock ends well.
TEST_F(LeaseVaultTest, AnUnlockShortOfMemoryLeavesNoLeaseUntold) {
    // Some 6,000 allocations, each run with its service calls and scrypt;
    // the last 400 store the lease and tell the outcome.
    const test::SweepSample sample{40, 400, 60};
    test::EnvGuard env{{"QVL_CONFIG_DIR", dir_.path().string()}, {"QVL_TOKEN", std::nullopt},
                       {"QVL_SERVER", std::nullopt}, {"QVL_PROFILE", std::nullopt}};
    fake_->control("identity", {{"userId", fake_->user_id}, {"passphrase", "pw"}});
    write_file(dir_ / "passphrase", "pw");
    cli::UnlockArgs args;
    args.passphrase_file = dir_ / "passphrase";
    auto leases = [&] { return fake_->control("state", {}, "GET")["leases"]; };
    for (long count : {-1L, 1L}) {
        nlohmann::json before;
        test::sweep_refusals_in_child(
            count,
            [&] {
                fs::remove(dir_ / "lease-work.json");
                before = leases();
            },
            [&] { cli::run_unlock(args, std::string("work"), false); },
            [&](long k, const test::ChildRun& run) {
                const std::string at = "refusing " + std::to_string(count) + " from " + std::to_string(k) + ": ";
                EXPECT_EQ(run.signal, 0) << at << run.said;
                const bool failed = run.said.find("error: ") != std::string::npos;
                if (run.said.find("Unlocked until") != std::string::npos) {
                    EXPECT_FALSE(failed) << at << run.said;
                }
                const std::optional<LeaseFile> stored = read_lease_file(dir_ / "lease-work.json");
                const nlohmann::json after = leases();
                for (const auto& [id, lease] : after.items()) {
                    if (before.contains(id)) continue;
                    const bool kept = stored && stored->leaseId == id;
                    const bool told =
                        run.said.find("The new lease " + id + " could not be revoked") != std::string::npos ||
                        run.said.find("a lease it made stays valid on the server until it expires") !=
                            std::string::npos;
                    EXPECT_TRUE(lease["revoked"].get<bool>() || kept || told) << at << run.said;
                    if (kept && failed) {
                        EXPECT_NE(run.said.find("The unlock was saved locally"), std::string::npos) << at << run.said;
                    }
                }
            },
            sample);
    }
}

// A `qvl lock` in another process while this one holds a decrypted secret:
// the lock stops waiting for the reveal after its deadline (shortened from
// the minute for the test), and the guard then refuses the result.
TEST_F(LeaseVaultTest, GuardRefusesAfterALockFromAnotherProcess) {
    const char* bin = std::getenv("QVL_BIN");
    if (bin == nullptr) GTEST_SKIP() << "QVL_BIN is not set";
    store_lease();
    UnlockedVault v = open_vault_for_reveal(session_, client(), fake_->team_id);
    auto out = v.decrypt(secret_for(identity_["publicKey"], "hunter2"));
    ASSERT_TRUE(out);
    std::string command = "env -u QVL_PROFILE -u QVL_TOKEN -u QVL_SERVER QVL_TEST_GATE_DEADLINE=500 QVL_CONFIG_DIR='" + dir_.path().string() +
                          "' '" + bin + "' --json --profile work lock 2>/dev/null";
    nlohmann::json report = nlohmann::json::parse(run_and_capture(command));
    EXPECT_EQ(report["revealInFlight"], true);
    EXPECT_EQ(report["serverRevoked"], true);
    auto e = error_of([&] { v.ensure_unchanged(); });
    EXPECT_EQ(e.message, "The vault was locked (or unlocked again) while this operation ran; nothing was revealed.");
    EXPECT_EQ(e.kind.code(), 4);
}

}  // namespace
}  // namespace qvl
