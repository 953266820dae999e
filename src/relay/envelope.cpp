/*
 * Opens the encrypted envelope a browser sends for an unlock and accepts it only if it agrees with
 * what the server said. The armored text is size-checked, decoded and decrypted into a bounded
 * buffer, then read as strict JSON into an Envelope. check_envelope compares that with the created
 * request and the approval, and moves the keys out as the delivery. Failures inside the checks
 * travel as a local exception, which decrypt_unlock_envelope turns into an EnvelopeFailure;
 * relay_error later gives that its user-facing text.
 */
#include "relay/envelope.hpp"

#include <array>
#include <set>

#include "api/wire.hpp"
#include "fsx/fsx.hpp"
#include "relay/relay_keys.hpp"
#include "vault/age.hpp"
#include "vault/armor.hpp"

namespace qvl::relay {

namespace {

using api::read_record;
using api::SecureField;
using api::wire_string;
using SJ = SecureJson;

// The envelope as read, before any comparison. Which of the three optional fields must be present
// depends on `purpose`, and check_envelope enforces that, not the reader.
struct Envelope {
    std::string type;
    std::string requestId;
    std::string userId;
    std::string recipient;
    std::string purpose;
    std::optional<EnvelopeKey> identity;
    std::optional<std::string> personalIdentityId;
    std::optional<KeyringDelivery> keyring;
};

// Every record of the envelope is read strictly: an object of declared keys
// only, or an array of the values in declaration order.
constexpr api::WireRecord strict(std::string_view name) { return {.name = name, .refuse_unknown = true}; }

EnvelopeKey read_key(const SJ& v) {
    using K = EnvelopeKey;
    // The order of the entries matters: it is the order in which the array form is read.
    // rawIdentity is the private key and goes through the secret reader, unlike its neighbours.
    return read_record<K>(v, strict("EnvelopeKey"),
                          {{"id", true, [](K& k, const SJ& x) { k.id = wire_string(x); }},
                           {"publicKey", true, [](K& k, const SJ& x) { k.publicKey = wire_string(x); }},
                           {"rawIdentity", true, [](K& k, const SJ& x) { k.rawIdentity = api::wire_secret_string(x); }}});
}

KeyringDelivery read_keyring(const SJ& v) {
    using K = KeyringDelivery;
    return read_record<K>(
        v, strict("KeyringDelivery"),
        {{"teamId", true, [](K& k, const SJ& x) { k.teamId = wire_string(x); }},
         {"keyringId", true, [](K& k, const SJ& x) { k.keyringId = wire_string(x); }},
         {"currentGenerationId", true, [](K& k, const SJ& x) { k.currentGenerationId = wire_string(x); }},
         {"generations", true, [](K& k, const SJ& x) { k.generations = api::wire_list<EnvelopeKey>(x, read_key); }}});
}

Envelope read_fields(const SJ& v) {
    using E = Envelope;
    return read_record<E>(
        v, strict("Envelope"),
        {{"type", true, [](E& e, const SJ& x) { e.type = wire_string(x); }},
         {"requestId", true, [](E& e, const SJ& x) { e.requestId = wire_string(x); }},
         {"userId", true, [](E& e, const SJ& x) { e.userId = wire_string(x); }},
         {"recipient", true, [](E& e, const SJ& x) { e.recipient = wire_string(x); }},
         {"purpose", true, [](E& e, const SJ& x) { e.purpose = wire_string(x); }},
         {"identity", false,
          [](E& e, const SJ& x) {
              // An explicit null leaves the field empty like a missing one, so check_envelope has
              // a single kind of absence to test.
              if (x.is_null()) e.identity.reset();
              else e.identity = read_key(x);
          }},
         {"personalIdentityId", false, [](E& e, const SJ& x) { e.personalIdentityId = api::wire_opt_string(x); }},
         {"keyring", false,
          [](E& e, const SJ& x) {
              if (x.is_null()) e.keyring.reset();
              else e.keyring = read_keyring(x);
          }}});
}

// The plaintext is read by the program's own reader, which refuses a
// repeated key anywhere; nothing of a refused envelope is kept.
std::optional<Envelope> read_envelope(std::string_view text) {
    // Encoding, JSON syntax and record shape are checked in turn. The caller reports a failure of
    // any of them as Invalid.
    if (!vault::is_valid_utf8(vault::bytes_of(text))) return std::nullopt;
    std::optional<SecureJson> v = parse_strict_json(text);
    if (!v) return std::nullopt;
    return api::read_quietly([&] { return read_fields(*v); });
}

// The program's own look at the header before the age code parses it: the
// one X25519 stanza for the one-time key, and nothing but grease beside it.
bool header_precheck(std::string_view b) {
    if (b.size() < vault::kAgeVersionLine.size() || b.substr(0, vault::kAgeVersionLine.size()) != vault::kAgeVersionLine)
        return false;
    std::size_t pos = vault::kAgeVersionLine.size();
    int x25519 = 0;
    for (;;) {
        std::size_t nl = b.find('\n', pos);
        if (nl == std::string_view::npos) return false;
        std::string_view line = b.substr(pos, nl - pos);
        // The end mark decides: exactly one X25519 stanza must have come before it, so none or two
        // are refused. A header that runs out of newlines before the mark is refused above.
        if (line.starts_with("---")) return x25519 == 1;
        if (line.starts_with("-> ")) {
            std::string_view rest = line.substr(3);
            std::string_view type = rest.substr(0, rest.find(' '));
            if (type.empty()) return false;
            if (type == "X25519") ++x25519;
            else if (!(type.size() > 6 && type.ends_with("-grease"))) return false;
        } else if (line.starts_with("-")) {
            // Stanza bodies are base64 without hyphens, so a line starting with one must be a
            // stanza or the end mark. Other lines pass here and are left to parse_age_header.
            return false;
        }
        pos = nl + 1;
    }
}

// Thrown by the checks below and caught in decrypt_unlock_envelope, so it does not leave this
// file.
struct Failed {
    EnvelopeFailure kind;
};

void check(bool ok, EnvelopeFailure kind) {
    if (!ok) throw Failed{kind};
}

// Compares three accounts of the unlock: the browser's envelope, the request as created and the
// server's approval. A wrong set of fields is Invalid, and values that disagree are a Mismatch. On
// success the keys are moved out of `e`, which must not be used for them afterwards.
UnlockDelivery check_envelope(Envelope& e, std::string_view userId, std::string_view recipient,
                              const api::UnlockRequestCreated& request, const UnlockApproved& approved) {
    using F = EnvelopeFailure;
    check(e.type == kUnlockEnvelopeType, F::Mismatch);
    check(e.requestId == request.requestId, F::Mismatch);
    check(e.userId == userId, F::Mismatch);
    check(e.recipient == recipient, F::Mismatch);
    check(e.purpose == request.purpose, F::Mismatch);
    if (e.purpose == "personal") {
        check(e.identity && !e.personalIdentityId && !e.keyring, F::Invalid);
        check(!approved.keyring && !request.keyring, F::Mismatch);
        check(e.identity->id == request.identityId && e.identity->id == approved.identity.id, F::Mismatch);
        if (auto f = check_envelope_key(*e.identity, approved.identity.publicKey)) throw Failed{*f};
        return PersonalDelivery{std::move(*e.identity)};
    }
    if (e.purpose != "keyring") throw Failed{F::Invalid};
    // A keyring envelope names the personal identity by id only; carrying the identity's key as
    // well makes it Invalid.
    check(!e.identity && e.personalIdentityId && e.keyring, F::Invalid);
    check(request.keyring && approved.keyring, F::Mismatch);
    check(*e.personalIdentityId == request.identityId && *e.personalIdentityId == approved.identity.id, F::Mismatch);
    auto& k = *e.keyring;
    const auto& rk = *request.keyring;
    const auto& ak = *approved.keyring;
    check(k.teamId == rk.teamId && k.teamId == ak.teamId, F::Mismatch);
    check(k.keyringId == rk.id && k.keyringId == ak.keyringId, F::Mismatch);
    const UnlockPollGeneration* current = nullptr;
    // The approval must mark exactly one generation as current: a second one fails inside the
    // loop, none fails after it.
    for (const auto& g : ak.generations) {
        if (!g.current) continue;
        check(current == nullptr, F::Mismatch);
        current = &g;
    }
    check(current != nullptr, F::Mismatch);
    check(current->id == rk.currentGenerationId && current->id == k.currentGenerationId, F::Mismatch);
    check(!k.generations.empty(), F::Mismatch);
    std::set<std::string> ids;
    // A repeated id fails at its second insertion: g1, g2, g1 is refused at the third entry.
    for (const auto& g : k.generations) check(ids.insert(g.id).second, F::Mismatch);
    check(ids.count(current->id) == 1, F::Mismatch);
    // Each delivered generation must be listed in the approval with the same public key, but not
    // the reverse: with g1, g2 and g3 listed and g3 current, an envelope holding only g2 and g3
    // passes.
    for (const auto& g : k.generations) {
        const UnlockPollGeneration* listed = nullptr;
        for (const auto& a : ak.generations) {
            if (a.id == g.id) {
                listed = &a;
                break;
            }
        }
        check(listed != nullptr, F::Mismatch);
        if (auto f = check_envelope_key(g, listed->publicKey)) throw Failed{*f};
    }
    // read_keyring does not fill this field, since the id sits beside the keyring in the envelope;
    // it is copied so the delivery carries it.
    k.personalIdentityId = *e.personalIdentityId;
    return std::move(k);
}

}  // namespace

// The public key is derived from the private one, and both the envelope's copy and the expected
// one must equal it. A matching label on a different private key is therefore a KeyMismatch; a
// private key that yields no recipient is Invalid.
std::optional<EnvelopeFailure> check_envelope_key(const EnvelopeKey& key, std::string_view expected) {
    auto derived = vault::identity_recipient(key.rawIdentity.view());
    if (!derived) return EnvelopeFailure::Invalid;
    if (*derived != key.publicKey || key.publicKey != expected) return EnvelopeFailure::KeyMismatch;
    return std::nullopt;
}

EnvelopeResult decrypt_unlock_envelope(std::string_view ciphertext, const std::uint8_t one_time_secret[32],
                                       std::string_view userId, std::string_view recipient,
                                       const api::UnlockRequestCreated& request, const UnlockApproved& approved) {
    EnvelopeResult out;
    auto fail = [&](EnvelopeFailure f) {
        out.failure = f;
        return std::move(out);
    };
    // Checked before decoding, so the size of the input bounds the work that follows.
    if (ciphertext.size() > kEnvelopeArmorLimit) return fail(EnvelopeFailure::Invalid);
    std::optional<SecretBytes> binary = vault::armor_decode(ciphertext);
    if (!binary) return fail(EnvelopeFailure::Invalid);
    vault::ByteView file(binary->data(), binary->size());
    if (!header_precheck(vault::text_of(file))) return fail(EnvelopeFailure::Invalid);
    if (!vault::parse_age_header(file)) return fail(EnvelopeFailure::Invalid);

    SecretBytes plaintext;
    // Room for the largest accepted plaintext is taken at once, so appending does not move the
    // secret bytes and the wipe below covers the one buffer that held them.
    plaintext.reserve(kEnvelopePlaintextLimit + 1);
    {
        // The identity and the reader live only in this block, so both are gone before the
        // plaintext is parsed and before the bytes they read from are released.
        const vault::UnlockedIdentity id = vault::UnlockedIdentity::from_secret(one_time_secret);
        auto reader = vault::AgeReader::open(file, std::span<const vault::UnlockedIdentity>(&id, 1));
        if (!reader) return fail(EnvelopeFailure::Undecryptable);
        std::array<std::uint8_t, 4096> buf{};
        // Declared after `buf`, so it runs while the array still exists and clears it on every way
        // out of the block, the early returns included.
        struct Wipe {
            std::array<std::uint8_t, 4096>& b;
            ~Wipe() { secure_zero(b.data(), b.size()); }
        } wipe{buf};
        for (;;) {
            auto n = reader->read(buf.data(), buf.size());
            // An empty result is a failed read and 0 is the end. Bytes from earlier reads are not
            // parsed when a later one fails.
            if (!n) return fail(EnvelopeFailure::Undecryptable);
            if (*n == 0) break;
            // Tested before appending: a plaintext of exactly the limit passes, one byte more is
            // Invalid.
            if (plaintext.size() + *n > kEnvelopePlaintextLimit) return fail(EnvelopeFailure::Invalid);
            fsx::extend_zeroizing(plaintext, {buf.data(), *n});
        }
    }
    binary.reset();

    std::optional<Envelope> env =
        read_envelope(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    // Wiped before the parse result is looked at, so a refused envelope is cleared too. The whole
    // capacity is zeroed, not just the size.
    secure_zero(plaintext.data(), plaintext.capacity());
    plaintext.clear();
    if (!env) return fail(EnvelopeFailure::Invalid);
    try {
        out.delivery = check_envelope(*env, userId, recipient, request, approved);
    } catch (const Failed& f) {
        return fail(f.kind);
    }
    return out;
}

CliError browser_data_invalid_error() {
    return CliError(ErrorKind::General, "unlock_relay_invalid",
                    "The browser sent data qvl couldn't verify. Nothing was saved. Run `qvl unlock` again.");
}

// Only KeyMismatch has a text of its own, worded by purpose; the other failures share one message
// that does not tell which check refused the envelope.
CliError relay_error(EnvelopeFailure failure, std::string_view purpose) {
    if (failure == EnvelopeFailure::KeyMismatch) {
        if (purpose == "keyring")
            return CliError(ErrorKind::General, "identity_mismatch",
                            "A team vault key from the browser doesn't match the server's public key for it. "
                            "Nothing was saved.");
        return CliError(ErrorKind::General, "identity_mismatch",
                        "The identity from the browser doesn't match your vault's public key. Nothing was saved.");
    }
    return browser_data_invalid_error();
}

}  // namespace qvl::relay
