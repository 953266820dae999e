// The pieces of a browser unlock the web app computes the same way.
#include <gtest/gtest.h>

#include "error/error.hpp"
#include "relay/relay_keys.hpp"
#include "vault/age.hpp"
#include "vault/crypto.hpp"
#include "vault/encoding.hpp"

namespace qvl::relay {
namespace {

// 22 letters, the length that is_request_id accepts.
const std::string kId = "AbCdEfGhIjKlMnOpQrStUv";

// The code computed the long way, as the web app documents it.
std::string reference_code(const std::string& id, const std::string& recipient) {
    // The hashed bytes are the tag, a zero, then the id and the recipient, each after its length
    // in two bytes, high byte first: 22 gives 0, 22. The lengths mark where the id ends and the
    // recipient begins.
    std::vector<std::uint8_t> in(kUnlockCodeTag.begin(), kUnlockCodeTag.end());
    in.push_back(0);
    in.push_back(static_cast<std::uint8_t>(id.size() >> 8));
    in.push_back(static_cast<std::uint8_t>(id.size()));
    in.insert(in.end(), id.begin(), id.end());
    in.push_back(static_cast<std::uint8_t>(recipient.size() >> 8));
    in.push_back(static_cast<std::uint8_t>(recipient.size()));
    in.insert(in.end(), recipient.begin(), recipient.end());
    auto d = vault::crypto::sha256(in);
    unsigned __int128 g = 0;
    // The first eight digest bytes are read as one number, the first byte being the highest.
    for (int i = 0; i < 8; ++i) g = (g << 8) | d[i];
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == 4) out += '-';
        // Digits in base 20 come out lowest first: 47 would give letter 7, then letter 2, then
        // letter 0 six times.
        out += kUnlockCodeAlphabet[static_cast<int>(g % 20)];
        g /= 20;
    }
    return out;
}

TEST(RelayKeys, KeyPairRecipientIsTheAgeRecipientOfTheSecret) {
    auto a = RelayKeyPair::generate();
    auto b = RelayKeyPair::generate();
    // An age recipient is "age1", 52 characters for the 32 key bytes at five bits each, and a
    // checksum of 6.
    EXPECT_EQ(a.recipient.size(), 62u);
    EXPECT_EQ(a.recipient.rfind("age1", 0), 0u);
    EXPECT_NE(a.recipient, b.recipient);
    EXPECT_EQ(vault::UnlockedIdentity::from_secret(a.secret.data()).recipient(), a.recipient);
    // Wiped last, since the recipient check above needs the secret.
    a.wipe();
    for (auto byte : a.secret.bytes) EXPECT_EQ(byte, 0);
}

TEST(RelayKeys, KeyCommitmentIsUrlSafeDigestWithSeparator) {
    const std::string r = RelayKeyPair::generate().recipient;
    std::string c = key_commitment(r);
    // 32 digest bytes make 43 base64 characters when the padding is left off.
    EXPECT_EQ(c.size(), 43u);
    EXPECT_EQ(c.find_first_of("+/="), std::string::npos);
    std::vector<std::uint8_t> in(kKeyCommitmentTag.begin(), kKeyCommitmentTag.end());
    in.push_back(0);
    in.insert(in.end(), r.begin(), r.end());
    EXPECT_EQ(c, base64url_nopad(vault::crypto::sha256(in)));
    // The same digest without the zero byte must differ, which shows that the separator is really
    // hashed.
    std::vector<std::uint8_t> no_sep(kKeyCommitmentTag.begin(), kKeyCommitmentTag.end());
    no_sep.insert(no_sep.end(), r.begin(), r.end());
    EXPECT_NE(c, base64url_nopad(vault::crypto::sha256(no_sep)));
}

TEST(RelayKeys, UnlockCodeFollowsTheSharedRecipe) {
    const std::string r = RelayKeyPair::generate().recipient;
    std::string code = unlock_code(kId, r);
    // An assertion, because the checks below index into the code.
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    for (std::size_t i = 0; i < 9; ++i) {
        if (i != 4) {
            EXPECT_NE(kUnlockCodeAlphabet.find(code[i]), std::string::npos) << code;
        }
    }
    EXPECT_EQ(code, reference_code(kId, r));
    EXPECT_EQ(code, unlock_code(kId, r));
    std::string other = kId;
    // Index 21 is the last character, so a change at the very end of the id still changes the
    // code.
    other[21] = 'w';
    EXPECT_NE(code, unlock_code(other, r));
}

TEST(RelayKeys, LinkIsOriginPathAndFragment) {
    // The key follows the '#', a part of the address that browsers don't send to the server.
    EXPECT_EQ(unlock_link("https://vault.example", kId, "age1xyz"),
              "https://vault.example/cli/unlock/" + kId + "#key=age1xyz");
}

TEST(RelayKeys, IdChecks) {
    EXPECT_TRUE(is_request_id(kId));
    EXPECT_FALSE(is_request_id(kId.substr(1)));
    EXPECT_FALSE(is_request_id(kId + "x"));
    // Still 22 characters, so it is the hyphen that is refused; is_safe_id below accepts one.
    EXPECT_FALSE(is_request_id("AbCdEfGhIjKlMnOpQrSt-v"));
    // The last letter takes two bytes in UTF-8, which brings the length to 22 bytes: the
    // characters fail, not the size.
    EXPECT_FALSE(is_request_id("AbCdEfGhIjKlMnOpQrSt\xc3\xa9"));
    EXPECT_FALSE(is_safe_id(""));
    // 64 is the longest id accepted.
    EXPECT_TRUE(is_safe_id(std::string(64, 'a')));
    EXPECT_FALSE(is_safe_id(std::string(65, 'a')));
    EXPECT_TRUE(is_safe_id("-a_B9"));
    EXPECT_FALSE(is_safe_id("a.b"));
    EXPECT_FALSE(is_safe_id("a/b"));
}

TEST(RelayKeys, CheckUnlockPurpose) {
    // Both requests pass as they are; each refusal below changes a copy in one respect.
    api::UnlockRequestCreated personal;
    personal.requestId = kId;
    personal.purpose = "personal";
    personal.identityId = "ident";
    EXPECT_NO_THROW(check_unlock_purpose(personal, std::nullopt));

    KeyringTarget target{"team1", "Team", "ops"};
    api::UnlockRequestCreated keyring = personal;
    keyring.purpose = "keyring";
    keyring.keyring = api::UnlockRequestKeyring{"kr1", "", "", "team1", "", "gen1"};
    EXPECT_NO_THROW(check_unlock_purpose(keyring, target));

    // True only for this error code: no exception gives false, and one of another type escapes and
    // fails the test.
    auto refused = [](api::UnlockRequestCreated c, const std::optional<KeyringTarget>& t) {
        try {
            check_unlock_purpose(c, t);
        } catch (const CliError& e) {
            return e.code == "unlock_relay_invalid";
        }
        return false;
    };
    auto p = personal;
    // The purpose is compared with its case.
    p.purpose = "Personal";
    EXPECT_TRUE(refused(p, std::nullopt));
    p = personal;
    p.identityId = "";
    EXPECT_TRUE(refused(p, std::nullopt));
    p = personal;
    // A personal request must not carry a keyring, nor may a keyring request come without a
    // target, as the next case shows.
    p.keyring = keyring.keyring;
    EXPECT_TRUE(refused(p, std::nullopt));
    EXPECT_TRUE(refused(keyring, std::nullopt));
    auto k = keyring;
    k.keyring->teamId = "team2";
    EXPECT_TRUE(refused(k, target));
    k = keyring;
    // The dot makes this an id that is_safe_id refuses.
    k.keyring->id = "kr.1";
    EXPECT_TRUE(refused(k, target));
    k = keyring;
    k.keyring->currentGenerationId = "";
    EXPECT_TRUE(refused(k, target));
}

}  // namespace
}  // namespace qvl::relay
