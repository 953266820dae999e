// No copy of a secret is left in released memory by the paths that carry
// one: a request with the token (our buffers and libcurl's), the sign-in
// token answer, identity answers, lease-creation and lease-share answers, a
// lease file written and read back, a relay envelope, and the MCP write
// tools' secret argument. One row, the control, leaves a plain copy behind
// and must be caught.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/curl_memory.hpp"
#include "api/endpoints.hpp"
#include "api/lease_calls.hpp"
#include "api_fake_service.hpp"
#include "auth/sign_in.hpp"
#include "freed_block_check.hpp"
#include "fsx_test_support.hpp"
#include "lease_files/lease_file.hpp"
#include "lease/open.hpp"
#include "mcp/protocol.hpp"
#include "relay/envelope.hpp"
#include "relay/relay_keys.hpp"
#include "vault/age.hpp"

namespace qvl {
namespace {

using test::FreedBlockCheck;

// The fixed secrets of the rows (a new row adds its own here). Each shares
// no 16-byte run with another or with a coding alphabet, so a marker found in
// a block is a copy of its own row's secret, never stale bytes of another row
// or a table of digits. The other rows' secrets are random keys and shares.
constexpr std::string_view kRequestToken = "qvl_Request-Tok3n-Harbor7Quill2Maple9Cobalt4Tundra8";
constexpr std::string_view kAnswerToken = "qvl_Answer-Tok3n-Falcon5Ginger1Walnut6Orchid3Pebble";
constexpr std::string_view kArrayToken = "qvl_Array-Tok3n-Meadow2Copper8Lantern4Saffron7Ridge";
constexpr std::string_view kServedWrapped = "Wrapped-Svc-Identity-Juniper3Basalt9Heron5Quartz1Willow";
constexpr std::string_view kKeyWrapped = "Wrapped-Key-Identity-Thistle6Marble2Osprey8Cinder4Fjord";
constexpr std::string_view kArrayWrapped = "Wrapped-Arr-Identity-Bramble1Garnet7Plover3Sorrel9Glacier";
constexpr std::string_view kCreatedShare = "Share-Lease-Created_Acorn4Dune8Ember2Fable6Grove1Heath";
constexpr std::string_view kRingCreatedShare = "Share-Ring-Created_Hazel9Inlet3Jasper7Kelp5Lagoon2Moor";
constexpr std::string_view kRingShare = "Share-Ring-Fetched_Mango2Nectar6Opal4Prairie8Quince3";
constexpr std::string_view kLocalKey = "LocalKey-Raven5Sable1Tamarind7Umber3Violet9Wharf6Yew";
constexpr std::string_view kControlCopy = "Plain-Copy-Control_Yarrow4Zinnia8Alder2Birch6Cedar1";
constexpr std::string_view kMcpArgument = "Mcp-Write-Argument_Aspen3Beryl7Clover1Delta5Egret9";
constexpr std::array kFixedSecrets{kRequestToken, kAnswerToken,  kArrayToken,       kServedWrapped,
                                   kKeyWrapped,   kArrayWrapped, kCreatedShare,     kRingCreatedShare,
                                   kRingShare,    kLocalKey,     kControlCopy,      kMcpArgument};
constexpr std::array<std::string_view, 6> kAlphabets{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",  // Base64
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",  // Base64url
    "0123456789abcdef",
    "0123456789ABCDEF",
    "qpzry9x8gf2tvdw0s3jn54khce6mua7l",  // bech32
    "BCDFGHJKLMNPQRSTVWXZ",              // unlock codes
};
constexpr std::size_t kMarkerSize = 16;

TEST(SecretResidueSecrets, ShareNoMarkerSizedRunWithAnotherOrAnAlphabet) {
    for (std::size_t i = 0; i < kFixedSecrets.size(); ++i) {
        const std::string_view s = kFixedSecrets[i];
        ASSERT_GE(s.size(), 2 * kMarkerSize) << s;
        for (std::size_t at = 0; at + kMarkerSize <= s.size(); ++at) {
            const std::string_view run = s.substr(at, kMarkerSize);
            for (std::size_t j = 0; j < kFixedSecrets.size(); ++j) {
                if (j != i) {
                    EXPECT_EQ(kFixedSecrets[j].find(run), std::string_view::npos) << run;
                }
            }
            for (std::string_view a : kAlphabets) EXPECT_EQ(a.find(run), std::string_view::npos) << run;
        }
    }
}

// A path made ready to run: its secret (the markers are its start, middle
// and end) and the work that runs while the check lives.
struct Prepared {
    std::string secret;
    std::function<void()> run;
};

class SecretResidue;

struct Path {
    const char* what;
    std::function<Prepared(SecretResidue&)> prepare;
    // The path sends a request: libcurl's wiping allocator must see blocks released.
    bool through_curl = false;
    // The control: its run frees a plain copy, which the check must report.
    bool leaves_copy = false;
};

void PrintTo(const Path& p, std::ostream* os) { *os << p.what; }

// Each path runs against a fresh, signed-in fake service.
class SecretResidue : public test::SignedInFakeTest, public ::testing::WithParamInterface<Path> {
public:
    using SignedInFakeTest::client;
    std::string fake_url() const { return fake_->url; }
    std::string user_id() const { return fake_->user_id; }
    nlohmann::json control(const std::string& path, const nlohmann::json& body) { return fake_->control(path, body); }
};

std::atomic<std::size_t> g_curl_releases{0};

void observe_curl_release(const void* block, std::size_t size) noexcept {
    g_curl_releases.fetch_add(1);
    test::note_released_block(block, size);
}

TEST_P(SecretResidue, LeavesNoCopyInReleasedMemory) {
    const Path& path = GetParam();
    Prepared p = path.prepare(*this);
    ASSERT_GE(p.secret.size(), 2 * kMarkerSize);
    const std::string_view s = p.secret;
    g_curl_releases = 0;
    api::set_curl_release_observer(&observe_curl_release);
    std::vector<std::string> hits;
    {
        FreedBlockCheck check({s.substr(0, kMarkerSize), s.substr(s.size() / 2 - kMarkerSize / 2, kMarkerSize),
                               s.substr(s.size() - kMarkerSize)});
        p.run();
        hits = check.hits();
    }
    api::set_curl_release_observer(nullptr);
    if (path.through_curl) {
        EXPECT_GT(g_curl_releases.load(), 0u) << "libcurl released nothing through its allocator";
    }
    if (path.leaves_copy) {
        EXPECT_FALSE(hits.empty()) << "the check missed a plain copy";
    } else {
        EXPECT_EQ(hits, std::vector<std::string>{});
    }
}

// A reader of answer bytes: the answer holds the secret at each "$".
using AnswerReader = std::function<void(const SecretBytes&, const std::string&)>;
Prepared answer(const std::string& secret, const std::string& pattern, AnswerReader read) {
    std::string text;
    for (char c : pattern) {
        if (c == '$') text += secret;
        else text += c;
    }
    auto body = std::make_shared<SecretBytes>(secret_bytes(text));
    return {secret, [body, read, secret] { read(*body, secret); }};
}

void read_token(const SecretBytes& body, const std::string& secret) {
    DeviceToken t = read_device_token(body);
    EXPECT_TRUE(t.accessToken.view() == secret);
    EXPECT_EQ(t.user.email, "a@example.com");
}

void read_identity(const SecretBytes& body, const std::string& secret) {
    api::IdentityResponse r = api::read_identity_answer(body);
    ASSERT_TRUE(r.identity && r.identity->wrappedIdentity);
    EXPECT_TRUE(r.identity->wrappedIdentity->view() == secret);
    ASSERT_EQ(r.identity->unlockMethods.size(), 1u);
}

// An envelope of the browser with one identity, or three keyring
// generations; the secret is the first key it delivers.
Prepared relay_envelope(bool keyring) {
    auto kp = std::make_shared<relay::RelayKeyPair>(relay::RelayKeyPair::generate());
    auto request = std::make_shared<api::UnlockRequestCreated>();
    request->requestId = "AbCdEfGhIjKlMnOpQrStUv";
    request->purpose = keyring ? "keyring" : "personal";
    request->identityId = "ident1";
    auto approved = std::make_shared<relay::UnlockApproved>();
    nlohmann::ordered_json env = {{"type", std::string(relay::kUnlockEnvelopeType)},
                                  {"requestId", request->requestId},
                                  {"userId", "user1"},
                                  {"recipient", kp->recipient},
                                  {"purpose", request->purpose}};
    std::string secret;
    auto key_json = [&](const std::string& id, const vault::UnlockedIdentity& key) {
        const SecretString text = key.to_text();
        // The part after "AGE-SECRET-KEY-1", which every key text shares.
        if (secret.empty()) secret = std::string(text.view().substr(16));
        return nlohmann::ordered_json{
            {"id", id}, {"publicKey", key.recipient()}, {"rawIdentity", std::string(text.view())}};
    };
    const vault::UnlockedIdentity personal = vault::UnlockedIdentity::generate();
    approved->identity = {"ident1", personal.recipient()};
    if (!keyring) {
        env["identity"] = key_json("ident1", personal);
    } else {
        request->keyring = api::UnlockRequestKeyring{"kr1", "Break glass", "team", "team1", "Ops", "gen3"};
        approved->keyring = relay::UnlockPollKeyring{"team1", "kr1", {}};
        nlohmann::ordered_json gens = nlohmann::ordered_json::array();
        for (const char* id : {"gen1", "gen2", "gen3"}) {
            const vault::UnlockedIdentity key = vault::UnlockedIdentity::generate();
            approved->keyring->generations.push_back({id, key.recipient(), std::string_view(id) == "gen3"});
            gens.push_back(key_json(id, key));
        }
        env["personalIdentityId"] = "ident1";
        env["keyring"] = {{"teamId", "team1"}, {"keyringId", "kr1"}, {"currentGenerationId", "gen3"}, {"generations", gens}};
    }
    const std::string armored = vault::age_encrypt_to_recipients(env.dump(), {kp->recipient}).value();
    return Prepared{secret, [kp, request, approved, armored] {
                        relay::EnvelopeResult r = relay::decrypt_unlock_envelope(
                            armored, kp->secret.data(), "user1", kp->recipient, *request, *approved);
                        EXPECT_TRUE(r.delivery) << static_cast<int>(r.failure);
                    }};
}

// create_asset and update_asset calls with the secret through the MCP
// protocol; nobody is signed in, so both fail after reading their arguments,
// which their answers show (a line refused earlier never held the secret in
// the records that release it).
void mcp_write_calls(const std::string& secret) {
    mcp::McpOptions options;
    options.allowWrite = true;
    std::vector<std::string> answers;
    mcp::ProtocolServer server(std::make_shared<const mcp::McpServer>("/nonexistent/qvl-residue", std::nullopt, options),
                               mcp::Transport{[&answers](std::string_view line) {
                                                  answers.emplace_back(line);
                                                  return true;
                                              },
                                              [](mcp::RequestTask t) { t.perform(); },
                                              {}});
    server.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    int id = 0;
    for (const char* call : {R"("create_asset","arguments":{"teamId":"t","name":"n","secret":")",
                             R"("update_asset","arguments":{"assetId":"a","expectedUpdatedAt":"u","secret":")"}) {
        SecretString line(R"({"jsonrpc":"2.0","id":)");
        line += std::to_string(++id);
        line += R"(,"method":"tools/call","params":{"name":)";
        line += call;
        line += secret;
        line += R"("}}})";
        server.handle_line(line.view());
    }
    ASSERT_EQ(answers.size(), 3u);
    for (int i = 1; i <= 2; ++i) {
        const auto answer = nlohmann::json::parse(answers[i]);
        EXPECT_EQ(answer["id"], i);
        EXPECT_EQ(answer["result"]["isError"], true) << answers[i];
        EXPECT_EQ(answer["result"]["structuredContent"]["code"], "auth_required") << answers[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SecretResidue,
    ::testing::Values(
        Path{.what = "a request with the token",
             .prepare =
                 [](SecretResidue& t) {
                     const std::string token(kRequestToken);
                     t.control("token", {{"token", token}, {"userId", t.user_id()}});
                     return Prepared{token, [url = t.fake_url(), token] {
                                         api::ApiClient client = api::ApiClient::create(url, token);
                                         (void)api::get_whoami(client);
                                     }};
                 },
             .through_curl = true},
        Path{.what = "the sign-in token answer",
             .prepare =
                 [](SecretResidue&) {
                     return answer(std::string(kAnswerToken),
                                   R"({"accessToken":"$","tokenId":"t1","scope":"read","teamIds":[],)"
                                   R"("expiresAt":"2030-01-01T00:00:00Z","user":{"id":"u1","email":"a@example.com"}})",
                                   read_token);
                 }},
        Path{.what = "the sign-in token answer as an array",
             .prepare =
                 [](SecretResidue&) {
                     return answer(std::string(kArrayToken),
                                   R"(["$","t1","read",[],"2030-01-01T00:00:00Z",["u1","a@example.com",null]])",
                                   read_token);
                 }},
        Path{.what = "an identity answer from the service",
             .prepare =
                 [](SecretResidue& t) {
                     const std::string wrapped(kServedWrapped);
                     t.control("identity",
                               {{"userId", t.user_id()},
                                {"wrappedIdentity", wrapped},
                                {"unlockMethods", {{{"kind", "passphrase"}, {"wrappedIdentity", wrapped}}}}});
                     return Prepared{wrapped, [client = t.client(), wrapped] {
                                         api::IdentityResponse r = api::get_identity(client);
                                         ASSERT_TRUE(r.identity && r.identity->wrappedIdentity);
                                         EXPECT_TRUE(r.identity->wrappedIdentity->view() == wrapped);
                                     }};
                 },
             .through_curl = true},
        Path{.what = "an identity answer with a security key",
             .prepare =
                 [](SecretResidue&) {
                     return answer(std::string(kKeyWrapped),
                                   R"({"identity":{"id":"i","publicKey":"p","wrappedIdentity":"$","unlockMethods":[)"
                                   R"({"kind":"security_key","id":"k","credentialId":"c","rpId":"r","prfSalt":"s",)"
                                   R"("wrapperRecipient":"w","methodTag":"m","wrappedIdentity":"$"}]}})",
                                   read_identity);
                 }},
        Path{.what = "an identity answer as arrays",
             .prepare =
                 [](SecretResidue&) {
                     return answer(std::string(kArrayWrapped), R"([["i","p","$",null,[["passphrase","$"]]]])",
                                   read_identity);
                 }},
        Path{.what = "a lease-creation answer",
             .prepare =
                 [](SecretResidue&) {
                     return answer(std::string(kCreatedShare), R"({"leaseId":"L","share":"$","expiresAt":"E"})",
                                   [](const SecretBytes& body, const std::string& secret) {
                                       EXPECT_TRUE(api::read_lease_created(body).share.view() == secret);
                                   });
                 }},
        Path{.what = "a keyring lease-creation answer",
             .prepare =
                 [](SecretResidue&) {
                     return answer(std::string(kRingCreatedShare), R"(["L","$","E"])",
                                   [](const SecretBytes& body, const std::string& secret) {
                                       EXPECT_TRUE(api::read_ring_lease_created(body).share.view() == secret);
                                   });
                 }},
        Path{.what = "a lease-share answer from the service",
             .prepare =
                 [](SecretResidue& t) {
                     const nlohmann::json identity = t.control("identity", {{"userId", t.user_id()}});
                     api::LeaseCreated created =
                         api::create_lease(t.client(), {identity["id"].get<std::string>(), 600});
                     const std::string share(created.share.view());
                     return Prepared{share, [client = t.client(), id = created.leaseId, share] {
                                         api::LeaseShare got = api::read_lease_share(fetch_lease_share(
                                             client, api::Endpoint::Lease, id, CancelToken::none()));
                                         EXPECT_TRUE(got.share.view() == share);
                                     }};
                 },
             .through_curl = true},
        Path{.what = "a keyring lease-share answer",
             .prepare =
                 [](SecretResidue&) {
                     return answer(std::string(kRingShare), R"(["$","rl","t","k",["g1","g2"],"E"])",
                                   [](const SecretBytes& body, const std::string& secret) {
                                       api::RingLeaseShare r = api::read_ring_lease_share(body);
                                       EXPECT_TRUE(r.share.view() == secret);
                                       EXPECT_EQ(r.generationIds.size(), 2u);
                                   });
                 }},
        Path{.what = "a lease file written and read back",
             .prepare =
                 [](SecretResidue&) {
                     auto dir = std::make_shared<test::TempDir>();
                     const std::string local_key(kLocalKey);
                     return Prepared{local_key, [dir, local_key] {
                                         const auto path = *dir / "lease-work.json";
                                         LeaseFile f;
                                         f.leaseId = "lease_1";
                                         f.expiresAt = "2030-01-01T00:00:00.000Z";
                                         f.localKey = SecretString(local_key);
                                         write_lease_file(path, f);
                                         auto back = read_lease_file(path);
                                         ASSERT_TRUE(back && back->localKey);
                                         EXPECT_TRUE(back->localKey->view() == local_key);
                                     }};
                 }},
        Path{.what = "a relay envelope", .prepare = [](SecretResidue&) { return relay_envelope(false); }},
        Path{.what = "a relay envelope with team vault keys",
             .prepare = [](SecretResidue&) { return relay_envelope(true); }},
        Path{.what = "the control: a plain copy freed",
             .prepare =
                 [](SecretResidue&) {
                     const std::string secret(kControlCopy);
                     return Prepared{secret, [secret] {
                                         std::string copy = secret;
                                         // Keeps the copy (and its heap block) from being optimised away.
                                         asm volatile("" : : "r"(copy.data()) : "memory");
                                     }};
                 },
             .leaves_copy = true},
        Path{.what = "MCP create_asset and update_asset calls",
             .prepare =
                 [](SecretResidue&) {
                     const std::string secret(kMcpArgument);
                     return Prepared{secret, [secret] { mcp_write_calls(secret); }};
                 }}),
    [](const auto& info) { return "path" + std::to_string(info.index); });

}  // namespace
}  // namespace qvl
