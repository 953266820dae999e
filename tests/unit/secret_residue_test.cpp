// No copy of a secret is left in released memory by the paths that carry
// one: a request with the token (our buffers and libcurl's), the sign-in
// token answer, a lease file written and read back, and a relay envelope.
#include <gtest/gtest.h>

#include <string>

#include "api/client.hpp"
#include "api/curl_memory.hpp"
#include "api/endpoints.hpp"
#include "api_fake_service.hpp"
#include "auth/login.hpp"
#include "freed_block_check.hpp"
#include "fsx_test_support.hpp"
#include "lease/lease_file.hpp"
#include "relay/envelope.hpp"
#include "relay/relay_keys.hpp"
#include "vault/age.hpp"

namespace qvl {
namespace {

using test::FreedBlockCheck;

// Distinct pieces of a secret of `n` characters: its start, its middle, its end.
struct Pieces {
    std::string first, middle, last;
    explicit Pieces(std::string_view s)
        : first(s.substr(0, 16)), middle(s.substr(s.size() / 2 - 8, 16)), last(s.substr(s.size() - 16)) {}
};

TEST(SecretResidue, RequestWithTheToken) {
    test::FakeService fake;
    const SecretString token("qvl_residue-token-0123456789abcdefghijklmnopqrstuvwxyz");
    const Pieces p(token.view());
    api::set_curl_release_observer(&test::note_released_block);
    std::vector<std::string> hits;
    {
        FreedBlockCheck check({p.first, p.middle, p.last});
        {
            api::ApiClient client = api::ApiClient::create(fake.url, token.view());
            try {
                (void)api::api_request(client, api::endpoint_request(api::Endpoint::Whoami));
            } catch (const CliError&) {
            }
        }
        hits = check.hits();
    }
    api::set_curl_release_observer(nullptr);
    EXPECT_EQ(hits, std::vector<std::string>{});
}

TEST(SecretResidue, SignInTokenAnswer) {
    const std::string token = "qvl_answer-token-abcdefghijklmnopqrstuvwxyz0123456789";
    const Pieces p(token);
    const SecretBytes body = secret_bytes(
        R"({"accessToken":")" + token +
        R"(","tokenId":"t1","scope":"read","teamIds":[],"expiresAt":"2030-01-01T00:00:00Z",)"
        R"("user":{"id":"u1","email":"a@example.com","name":"A"}})");
    std::vector<std::string> hits;
    {
        FreedBlockCheck check({p.first, p.middle, p.last});
        {
            DeviceToken t = read_device_token(body);
            EXPECT_EQ(t.accessToken.view().size(), token.size());
            EXPECT_EQ(t.tokenId, "t1");
        }
        hits = check.hits();
    }
    EXPECT_EQ(hits, std::vector<std::string>{});
}

TEST(SecretResidue, LeaseFileWrittenAndRead) {
    test::TempDir dir;
    const auto path = dir / "lease-work.json";
    const std::string local_key = "LocalKey-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    const Pieces p(local_key);
    std::vector<std::string> hits;
    {
        FreedBlockCheck check({p.first, p.middle, p.last});
        {
            LeaseFile f;
            f.leaseId = "lease_1";
            f.expiresAt = "2030-01-01T00:00:00.000Z";
            f.localKey = SecretString(local_key);
            write_lease_file(path, f);
            auto back = read_lease_file(path);
            ASSERT_TRUE(back && back->localKey);
            EXPECT_TRUE(back->localKey->view() == local_key);
        }
        hits = check.hits();
    }
    EXPECT_EQ(hits, std::vector<std::string>{});
}

TEST(SecretResidue, RelayEnvelope) {
    relay::RelayKeyPair kp = relay::RelayKeyPair::generate();
    vault::UnlockedIdentity identity = vault::UnlockedIdentity::generate();
    const SecretString secret = identity.to_text();
    const Pieces p(secret.view());
    api::UnlockRequestCreated request;
    request.requestId = "AbCdEfGhIjKlMnOpQrStUv";
    request.purpose = "personal";
    request.identityId = "ident1";
    relay::UnlockApproved approved;
    approved.identity = {"ident1", identity.recipient()};
    std::string armored;
    {
        nlohmann::ordered_json env = {{"type", std::string(relay::kUnlockEnvelopeType)},
                                      {"requestId", request.requestId},
                                      {"userId", "user1"},
                                      {"recipient", kp.recipient},
                                      {"purpose", "personal"},
                                      {"identity",
                                       {{"id", "ident1"},
                                        {"publicKey", identity.recipient()},
                                        {"rawIdentity", std::string(secret.view())}}}};
        armored = vault::age_encrypt_to_recipients(env.dump(), {kp.recipient}).value();
    }
    std::vector<std::string> hits;
    {
        FreedBlockCheck check({p.first, p.middle, p.last});
        {
            relay::EnvelopeResult r =
                relay::decrypt_unlock_envelope(armored, kp.secret.data(), "user1", kp.recipient, request, approved);
            ASSERT_TRUE(r.delivery);
        }
        hits = check.hits();
    }
    EXPECT_EQ(hits, std::vector<std::string>{});
}

}  // namespace
}  // namespace qvl
