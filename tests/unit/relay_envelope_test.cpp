// The envelope checks: decryption with the one-time key only, the header
// pre-check, strict reading, and every comparison against the request, the
// signed-in user and the approval.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/envelope.hpp"
#include "relay/relay_keys.hpp"
#include "vault/age.hpp"
#include "vault/armor.hpp"

namespace qvl::relay {
namespace {

using nlohmann::ordered_json;
using F = EnvelopeFailure;

// Each Key generates its own key pair, so two with the same id still differ in their keys; the key
// mismatch tests rely on that.
struct Key {
    std::string id;
    vault::UnlockedIdentity key = vault::UnlockedIdentity::generate();
    std::string pub() const { return key.recipient(); }
    ordered_json json() const { return {{"id", id}, {"publicKey", pub()}, {"rawIdentity", std::string(key.to_text().view())}}; }
};

// The request and the approval are the two things an envelope is compared with. A test first calls
// personal_request or keyring_request, then spoils one part of the envelope or of the approval and
// expects one particular failure.
class Envelope : public ::testing::Test {
protected:
    RelayKeyPair kp = RelayKeyPair::generate();
    Key personal{"ident1"};
    Key gen1{"gen1"}, gen2{"gen2"};
    api::UnlockRequestCreated request;
    UnlockApproved approved;

    void personal_request() {
        // Both structs are replaced whole, so calling this again undoes whatever a test changed in
        // them.
        request = {};
        request.requestId = "AbCdEfGhIjKlMnOpQrStUv";
        request.purpose = "personal";
        request.identityId = personal.id;
        approved = {};
        approved.identity = {personal.id, personal.pub()};
    }
    void keyring_request() {
        // A keyring unlock still names the personal identity, so the personal setup is kept and
        // extended. gen2 is the current generation in the request and in the approval alike.
        personal_request();
        request.purpose = "keyring";
        request.keyring = api::UnlockRequestKeyring{"kr1", "Ops", "", "team1", "", "gen2"};
        approved.keyring = UnlockPollKeyring{"team1", "kr1", {{"gen1", gen1.pub(), false}, {"gen2", gen2.pub(), true}}};
    }
    ordered_json base() const {
        // The values are taken from the request and the one-time key, so an envelope matches until
        // a test alters it.
        return {{"type", std::string(kUnlockEnvelopeType)}, {"requestId", request.requestId}, {"userId", "user1"},
                {"recipient", kp.recipient}, {"purpose", request.purpose}};
    }
    ordered_json personal_env() const {
        auto e = base();
        e["identity"] = personal.json();
        return e;
    }
    ordered_json keyring_env() const {
        auto e = base();
        // A keyring envelope carries the personal identity's id alone, without its key.
        e["personalIdentityId"] = personal.id;
        e["keyring"] = {{"teamId", "team1"}, {"keyringId", "kr1"}, {"currentGenerationId", "gen2"},
                        {"generations", {gen1.json(), gen2.json()}}};
        return e;
    }
    std::string seal(const std::string& plaintext, const std::string& to = "") const {
        // An empty `to` seals to the one-time key, the only one that `open` decrypts with.
        auto r = vault::age_encrypt_to_recipients(plaintext, {to.empty() ? kp.recipient : to});
        EXPECT_TRUE(r);
        return r.value();
    }
    EnvelopeResult open(const std::string& armored) const {
        return decrypt_unlock_envelope(armored, kp.secret.data(), "user1", kp.recipient, request, approved);
    }
    std::optional<F> failure(const std::string& armored) const {
        auto r = open(armored);
        // No value means that the envelope was accepted, so EXPECT_FALSE(failure(...)) reads as
        // "passes".
        if (r.delivery) return std::nullopt;
        return r.failure;
    }
    std::optional<F> failure(const ordered_json& env) const { return failure(seal(env.dump())); }
    // An armored file with extra stanzas next to the one for the one-time key.
    std::string with_stanzas(const std::string& plaintext, std::vector<vault::AgeStanza> extra, bool extra_x25519) const {
        // Each X25519 stanza wraps this same file key, so the one-time key can unwrap its own
        // stanza whatever stands beside it. A refusal is then due to the extra stanzas.
        vault::FileKey fk;
        vault::crypto::random_fill(fk.data(), fk.size());
        std::vector<vault::AgeStanza> stanzas;
        stanzas.push_back(vault::wrap_x25519_stanza(fk, *vault::parse_age_recipient(kp.recipient)).value());
        if (extra_x25519)
            stanzas.push_back(vault::wrap_x25519_stanza(fk, vault::UnlockedIdentity::generate().public_key()).value());
        for (auto& s : extra) stanzas.push_back(s);
        auto header = vault::prepare_age_header(fk, stanzas);
        return vault::age_stream_encrypt(header, vault::bytes_of(plaintext)).value();
    }
};

TEST_F(Envelope, PersonalDeliveryPassesEveryCheck) {
    personal_request();
    auto r = open(seal(personal_env().dump()));
    ASSERT_TRUE(r.delivery);
    auto& d = std::get<PersonalDelivery>(*r.delivery);
    EXPECT_EQ(d.identity.id, "ident1");
    EXPECT_EQ(d.identity.rawIdentity.view(), personal.key.to_text().view());
    // The array form reads like the object.
    ordered_json arr = ordered_json::array({std::string(kUnlockEnvelopeType), request.requestId, "user1", kp.recipient,
                                            "personal", personal.json()});
    EXPECT_FALSE(failure(arr));
}

TEST_F(Envelope, KeyringDeliveryKeepsEnvelopeOrder) {
    keyring_request();
    auto e = keyring_env();
    // The current generation is put first, against the approval's order, to show that the delivery
    // follows the envelope.
    e["keyring"]["generations"] = {gen2.json(), gen1.json()};
    auto r = open(seal(e.dump()));
    ASSERT_TRUE(r.delivery);
    auto& k = std::get<KeyringDelivery>(*r.delivery);
    ASSERT_EQ(k.generations.size(), 2u);
    EXPECT_EQ(k.generations[0].id, "gen2");
    EXPECT_EQ(k.personalIdentityId, "ident1");
    // An envelope may leave out an approved generation, as long as the current one is there.
    e["keyring"]["generations"] = {gen2.json()};
    EXPECT_FALSE(failure(e));
}

TEST_F(Envelope, SizesAndHeader) {
    personal_request();
    EXPECT_EQ(failure(std::string(kEnvelopeArmorLimit + 1, 'a')), F::Invalid);
    // The std::string is needed: a bare literal would convert equally well to ordered_json, and
    // the call would be ambiguous.
    EXPECT_EQ(failure(std::string("not armor")), F::Invalid);
    // Padding that keeps the armor within its limit is read; a plaintext
    // past its limit never gets that far.
    std::string json = personal_env().dump();
    // Spaces after the document are legal JSON, so only the size changes: 40000 of them become
    // over 53000 characters of base64.
    std::string padded = json + std::string(40000, ' ');
    // Without this check, a failure below could come from the armor limit and not from the
    // reading.
    ASSERT_LE(seal(padded).size(), kEnvelopeArmorLimit);
    EXPECT_FALSE(failure(seal(padded)));
    EXPECT_EQ(failure(seal(json + std::string(kEnvelopePlaintextLimit, ' '))), F::Invalid);
    // A sound file sealed to someone else's key has a failure of its own, apart from the malformed
    // ones.
    EXPECT_EQ(failure(seal(json, vault::UnlockedIdentity::generate().recipient())), F::Undecryptable);

    // A stanza of an unknown type is tolerated beside the right one.
    vault::AgeStanza grease{"x-grease", {"a"}, {}};
    EXPECT_FALSE(failure(with_stanzas(json, {grease}, false)));
    // A second X25519 recipient is refused, although the one-time key's own stanza is present and
    // valid.
    EXPECT_EQ(failure(with_stanzas(json, {}, true)), F::Invalid);
    // scrypt is age's passphrase stanza, which the format allows only on its own.
    vault::AgeStanza scrypt{"scrypt", {"c2FsdHNhbHRzYWx0c2FsdA", "10"}, std::vector<std::uint8_t>(32, 1)};
    EXPECT_EQ(failure(with_stanzas(json, {scrypt}, false)), F::Invalid);
}

TEST_F(Envelope, StrictReading) {
    personal_request();
    auto e = personal_env();
    // From here on the shape is at fault, not a value that differs from the request, so each case
    // expects Invalid and not Mismatch. Unknown fields are refused at the top level and inside the
    // identity.
    e["extra"] = 1;
    EXPECT_EQ(failure(e), F::Invalid);
    e = personal_env();
    e["identity"]["extra"] = "x";
    EXPECT_EQ(failure(e), F::Invalid);
    std::string dup = personal_env().dump();
    // Position 1 is just after the opening brace. The text is edited because a JSON object in
    // memory can't hold a name twice; the repeat is refused even though both values are equal.
    dup.insert(1, "\"userId\":\"user1\",");
    EXPECT_EQ(failure(seal(dup)), F::Invalid);
    EXPECT_EQ(failure(seal(personal_env().dump() + " x")), F::Invalid);
    e = personal_env();
    e["identity"] = nullptr;
    EXPECT_EQ(failure(e), F::Invalid);
    e = personal_env();
    // A personal envelope that also brings a keyring is refused, its identity being in order.
    e["keyring"] = {{"teamId", "t"}, {"keyringId", "k"}, {"currentGenerationId", "g"}, {"generations", ordered_json::array()}};
    EXPECT_EQ(failure(e), F::Invalid);
    e = personal_env();
    e["identity"]["rawIdentity"] = "AGE-SECRET-KEY-1NOTAKEY";
    EXPECT_EQ(failure(e), F::Invalid);
    e = personal_env();
    e["userId"] = 5;
    EXPECT_EQ(failure(e), F::Invalid);
}

TEST_F(Envelope, Mismatches) {
    personal_request();
    // Each value stays a string, only one character longer ("user1" becomes "user1x"), so it
    // passes the strict reading and fails in the comparison.
    for (const char* field : {"type", "requestId", "userId", "recipient"}) {
        auto e = personal_env();
        e[field] = std::string(e[field].get<std::string>()) + "x";
        EXPECT_EQ(failure(e), F::Mismatch) << field;
    }
    auto e = personal_env();
    // The key is still the right one, so a wrong id alone gives Mismatch.
    e["identity"]["id"] = "other";
    EXPECT_EQ(failure(e), F::Mismatch);
    Key stranger{"ident1"};
    e = personal_env();
    // Only the secret is swapped; the publicKey beside it is still the approved one, so the two no
    // longer belong together.
    e["identity"]["rawIdentity"] = std::string(stranger.key.to_text().view());
    EXPECT_EQ(failure(e), F::KeyMismatch);
    e = personal_env();
    // Here the secret and publicKey agree with each other and the id is right, so only the
    // comparison with the approved public key can refuse it.
    e["identity"] = stranger.json();
    EXPECT_EQ(failure(e), F::KeyMismatch);
    EXPECT_EQ(relay_error(F::KeyMismatch, "personal").message,
              "The identity from the browser doesn't match your vault's public key. Nothing was saved.");
    EXPECT_EQ(relay_error(F::Mismatch, "personal").code, "unlock_relay_invalid");
}

TEST_F(Envelope, KeyringMismatches) {
    keyring_request();
    auto e = keyring_env();
    e.erase("personalIdentityId");
    EXPECT_EQ(failure(e), F::Invalid);
    e = keyring_env();
    // gen1 is approved and its key is right, but the current generation, gen2, is missing.
    e["keyring"]["generations"] = {gen1.json()};
    EXPECT_EQ(failure(e), F::Mismatch);
    e = keyring_env();
    // The current generation is there, but twice.
    e["keyring"]["generations"] = {gen2.json(), gen2.json()};
    EXPECT_EQ(failure(e), F::Mismatch);
    // An id that the approval doesn't list is a Mismatch, as there is no public key to hold it
    // against.
    Key unlisted{"gen3"};
    e = keyring_env();
    e["keyring"]["generations"] = {gen2.json(), unlisted.json()};
    EXPECT_EQ(failure(e), F::Mismatch);
    e = keyring_env();
    e["keyring"]["teamId"] = "team2";
    EXPECT_EQ(failure(e), F::Mismatch);
    // Now the envelope is good and the approval is spoiled: first two generations are marked
    // current, then none. Exactly one must be.
    approved.keyring->generations[0].current = true;
    EXPECT_EQ(failure(keyring_env()), F::Mismatch);
    approved.keyring->generations[0].current = false;
    approved.keyring->generations[1].current = false;
    EXPECT_EQ(failure(keyring_env()), F::Mismatch);
    // Restores the approval, or the next case would fail for its missing current generation.
    keyring_request();
    Key wrong{"gen1"};
    e = keyring_env();
    e["keyring"]["generations"] = {wrong.json(), gen2.json()};
    EXPECT_EQ(failure(e), F::KeyMismatch);
    EXPECT_EQ(relay_error(F::KeyMismatch, "keyring").message,
              "A team vault key from the browser doesn't match the server's public key for it. Nothing was saved.");
}

}  // namespace
}  // namespace qvl::relay
