#include "relay/envelope.hpp"

#include <array>
#include <set>

#include "api/json_scan.hpp"
#include "fsx/fsx.hpp"
#include "relay/relay_keys.hpp"
#include "vault/age.hpp"
#include "vault/armor.hpp"

namespace qvl::relay {

namespace {

using api::JsonScanner;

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

[[noreturn]] void refuse() { api::fail_message("invalid envelope"); }

// Reads an object whose keys are all declared (each at most once) or an
// array of the values in declaration order; `read(i)` reads field i's value.
template <class F>
void read_strict(JsonScanner& sc, std::initializer_list<std::string_view> keys, std::size_t required, F&& read) {
    std::vector<bool> seen(keys.size(), false);
    char c = sc.peek();
    if (c == '{') {
        sc.expect('{');
        if (!sc.consume('}')) {
            do {
                if (sc.peek() != '"') refuse();
                SecretString key = sc.read_string();
                sc.expect(':');
                std::size_t idx = 0;
                for (auto k : keys) {
                    if (k == key.view()) break;
                    ++idx;
                }
                if (idx == keys.size() || seen[idx]) refuse();
                seen[idx] = true;
                read(idx);
            } while (sc.consume(','));
            sc.expect('}');
        }
        for (std::size_t i = 0; i < required; ++i)
            if (!seen[i]) refuse();
        return;
    }
    if (c == '[') {
        sc.expect('[');
        std::size_t n = 0;
        if (!sc.consume(']')) {
            do {
                if (n >= keys.size()) refuse();
                read(n++);
            } while (sc.consume(','));
            sc.expect(']');
        }
        if (n < required) refuse();
        return;
    }
    refuse();
}

std::string read_text(JsonScanner& sc) {
    if (sc.peek() != '"') refuse();
    SecretString s = sc.read_string();
    return std::string(s.view());
}

// True when the value was null (and consumed).
bool take_null(JsonScanner& sc) {
    if (sc.peek() != 'n') return false;
    sc.skip_value();
    return true;
}

EnvelopeKey read_key(JsonScanner& sc) {
    EnvelopeKey k;
    read_strict(sc, {"id", "publicKey", "rawIdentity"}, 3, [&](std::size_t i) {
        switch (i) {
            case 0: k.id = read_text(sc); break;
            case 1: k.publicKey = read_text(sc); break;
            default:
                if (sc.peek() != '"') refuse();
                k.rawIdentity = sc.read_string();
        }
    });
    return k;
}

KeyringDelivery read_keyring(JsonScanner& sc) {
    KeyringDelivery k;
    read_strict(sc, {"teamId", "keyringId", "currentGenerationId", "generations"}, 4, [&](std::size_t i) {
        switch (i) {
            case 0: k.teamId = read_text(sc); break;
            case 1: k.keyringId = read_text(sc); break;
            case 2: k.currentGenerationId = read_text(sc); break;
            default:
                k.generations.clear();
                sc.expect('[');
                if (!sc.consume(']')) {
                    do {
                        k.generations.push_back(read_key(sc));
                    } while (sc.consume(','));
                    sc.expect(']');
                }
        }
    });
    return k;
}

std::optional<Envelope> read_envelope(std::string_view text) {
    try {
        JsonScanner sc(text);
        Envelope e;
        read_strict(sc,
                    {"type", "requestId", "userId", "recipient", "purpose", "identity", "personalIdentityId",
                     "keyring"},
                    5, [&](std::size_t i) {
                        switch (i) {
                            case 0: e.type = read_text(sc); break;
                            case 1: e.requestId = read_text(sc); break;
                            case 2: e.userId = read_text(sc); break;
                            case 3: e.recipient = read_text(sc); break;
                            case 4: e.purpose = read_text(sc); break;
                            case 5:
                                if (take_null(sc)) e.identity.reset();
                                else e.identity = read_key(sc);
                                break;
                            case 6:
                                if (take_null(sc)) e.personalIdentityId.reset();
                                else e.personalIdentityId = read_text(sc);
                                break;
                            default:
                                if (take_null(sc)) e.keyring.reset();
                                else e.keyring = read_keyring(sc);
                        }
                    });
        if (!sc.at_end()) return std::nullopt;
        if (!vault::is_valid_utf8(vault::bytes_of(text))) return std::nullopt;
        return e;
    } catch (const api::WireError&) {
        return std::nullopt;
    }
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
        if (line.starts_with("---")) return x25519 == 1;
        if (line.starts_with("-> ")) {
            std::string_view rest = line.substr(3);
            std::string_view type = rest.substr(0, rest.find(' '));
            if (type.empty()) return false;
            if (type == "X25519") ++x25519;
            else if (!(type.size() > 6 && type.ends_with("-grease"))) return false;
        } else if (line.starts_with("-")) {
            return false;
        }
        pos = nl + 1;
    }
}

struct Failed {
    EnvelopeFailure kind;
};

void check(bool ok, EnvelopeFailure kind) {
    if (!ok) throw Failed{kind};
}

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
    check(!e.identity && e.personalIdentityId && e.keyring, F::Invalid);
    check(request.keyring && approved.keyring, F::Mismatch);
    check(*e.personalIdentityId == request.identityId && *e.personalIdentityId == approved.identity.id, F::Mismatch);
    auto& k = *e.keyring;
    const auto& rk = *request.keyring;
    const auto& ak = *approved.keyring;
    check(k.teamId == rk.teamId && k.teamId == ak.teamId, F::Mismatch);
    check(k.keyringId == rk.id && k.keyringId == ak.keyringId, F::Mismatch);
    const UnlockPollGeneration* current = nullptr;
    for (const auto& g : ak.generations) {
        if (!g.current) continue;
        check(current == nullptr, F::Mismatch);
        current = &g;
    }
    check(current != nullptr, F::Mismatch);
    check(current->id == rk.currentGenerationId && current->id == k.currentGenerationId, F::Mismatch);
    check(!k.generations.empty(), F::Mismatch);
    std::set<std::string> ids;
    for (const auto& g : k.generations) check(ids.insert(g.id).second, F::Mismatch);
    check(ids.count(current->id) == 1, F::Mismatch);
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
    k.personalIdentityId = *e.personalIdentityId;
    return std::move(k);
}

}  // namespace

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
    if (ciphertext.size() > kEnvelopeArmorLimit) return fail(EnvelopeFailure::Invalid);
    std::optional<SecretBytes> binary = vault::armor_decode(ciphertext);
    if (!binary) return fail(EnvelopeFailure::Invalid);
    vault::ByteView file(binary->data(), binary->size());
    if (!header_precheck(vault::text_of(file))) return fail(EnvelopeFailure::Invalid);
    if (!vault::parse_age_header(file)) return fail(EnvelopeFailure::Invalid);

    SecretBytes plaintext;
    plaintext.reserve(kEnvelopePlaintextLimit + 1);
    {
        const vault::UnlockedIdentity id = vault::UnlockedIdentity::from_secret(one_time_secret);
        auto reader = vault::AgeReader::open(file, std::span<const vault::UnlockedIdentity>(&id, 1));
        if (!reader) return fail(EnvelopeFailure::Undecryptable);
        std::array<std::uint8_t, 4096> buf{};
        struct Wipe {
            std::array<std::uint8_t, 4096>& b;
            ~Wipe() { secure_zero(b.data(), b.size()); }
        } wipe{buf};
        for (;;) {
            auto n = reader->read(buf.data(), buf.size());
            if (!n) return fail(EnvelopeFailure::Undecryptable);
            if (*n == 0) break;
            if (plaintext.size() + *n > kEnvelopePlaintextLimit) return fail(EnvelopeFailure::Invalid);
            fsx::extend_zeroizing(plaintext, {buf.data(), *n});
        }
    }
    binary.reset();

    std::optional<Envelope> env =
        read_envelope(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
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
