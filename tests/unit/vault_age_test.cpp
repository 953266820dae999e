/*
 * Checks age encryption to X25519 recipients, decryption of armored text, and the parsing and
 * passphrase unwrapping of identities. The tests mostly generate fresh keys, encrypt with the
 * library, then decrypt and compare either the plaintext or the exact error message. To reach
 * failures beneath the armor, they decode the armored text, change bytes in the binary age file
 * and encode it again, so that the armor itself stays valid. Where several faults could be
 * reported, the expected message also fixes which check comes first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vault/age.hpp"
#include "vault/armor.hpp"
#include "vault_test_support.hpp"

using namespace qvl;
using namespace qvl::vault;

namespace {

std::vector<UnlockedIdentity> ids(std::initializer_list<const UnlockedIdentity*> list) {
    std::vector<UnlockedIdentity> out;
    for (auto* p : list) out.push_back(*p);
    return out;
}

// Folds success and failure into one string, so that a test can state the expected outcome in a
// single comparison.
std::string decrypt_message(std::string_view armored, const std::vector<UnlockedIdentity>& with) {
    auto r = decrypt_armored(armored, with);
    return r.ok() ? "ok" : r.error().message();
}

// Which identity opens each X25519 stanza, worked out here from the
// stanza itself rather than through the reader.
int stanza_owner(const AgeStanza& st, const std::vector<UnlockedIdentity>& candidates) {
    // The first stanza argument is the sender's ephemeral share, which every candidate's secret is
    // tried against.
    auto share = base64_decode(st.args.at(0), false);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        crypto::Key32 shared, wrap;
        if (!crypto::x25519(candidates[i].secret(), share->data(), shared.data())) continue;
        // The salt is the share followed by the recipient's public key. The order matters, since
        // swapping the halves derives another wrap key and no stanza would open.
        std::vector<std::uint8_t> salt(share->begin(), share->end());
        salt.insert(salt.end(), candidates[i].public_key().begin(), candidates[i].public_key().end());
        crypto::hkdf_sha256(shared, salt, "age-encryption.org/v1/X25519", wrap.data(), 32);
        crypto::ChaChaPoly aead(wrap.data());
        // An all-zero nonce is what age uses here, because each wrap key comes from a fresh share
        // and seals one file key. The output is that 16-byte file key.
        std::uint8_t nonce[12] = {}, out[16];
        // The tag verifies only under the right wrap key, so a successful open names the owner by
        // its index in candidates. A stanza that none of them opens gives -1.
        if (aead.open(nonce, st.body, out)) return static_cast<int>(i);
    }
    return -1;
}

// A header that fails to parse is recorded as a test failure and comes back empty, so the callers'
// stanza counts then fail as well.
AgeHeader header_of(const std::string& armored) {
    auto bin = armor_decode(armored);
    EXPECT_TRUE(bin.has_value());
    auto h = parse_age_header(*bin);
    EXPECT_TRUE(h.ok());
    return h.ok() ? h.value() : AgeHeader{};
}

// Flips the lowest bit of one byte in the decoded file and armors it again, so the error has to
// come from the age layer. The offset counts back from the end starting at 1: 1 is the last byte,
// and 0 would index past it.
std::string tamper_binary(const std::string& armored, std::size_t from_end) {
    auto bin = armor_decode(armored);
    (*bin)[bin->size() - from_end] ^= 0x01;
    return armor_encode(*bin);
}

}  // namespace

TEST(VaultAge, RecipientsDeduplicatedInOrder) {
    auto a = UnlockedIdentity::generate(), b = UnlockedIdentity::generate();
    auto all = ids({&a, &b});
    auto once = age_encrypt_to_recipients(std::string_view("x"), {a.recipient(), a.recipient()});
    ASSERT_TRUE(once.ok());
    EXPECT_EQ(header_of(*once).stanzas.size(), 1u);

    // The repeated recipient keeps its first place: a, b, a must give the stanzas a, b. Keeping
    // the last occurrence instead would give b, a, which the owner checks below would catch.
    auto aba = age_encrypt_to_recipients(std::string_view("x"), {a.recipient(), b.recipient(), a.recipient()});
    ASSERT_TRUE(aba.ok());
    auto h = header_of(*aba);
    ASSERT_EQ(h.stanzas.size(), 2u);
    EXPECT_EQ(stanza_owner(h.stanzas[0], all), 0);
    EXPECT_EQ(stanza_owner(h.stanzas[1], all), 1);
}

TEST(VaultAge, InvalidRecipientsRefused) {
    auto a = UnlockedIdentity::generate();
    std::string r = a.recipient();
    std::string upper = r;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // In order: empty, prefix only, last character cut off, mixed case, a secret-key prefix on
    // public data, a real secret identity, and well-formed Bech32 that carries 31 key bytes
    // instead of 32.
    const std::vector<std::string> bad = {
        "", "age1", r.substr(0, r.size() - 1), upper.substr(0, 3) + r.substr(3), "AGE-SECRET-KEY-1" + r.substr(4),
        std::string(a.to_text().view()), bech32_encode("age", std::vector<std::uint8_t>(31, 1), false),
    };
    for (const auto& text : bad) {
        // The bad entry is paired with a valid recipient, so one bad key must fail the whole call
        // rather than be dropped from the list.
        auto e = age_encrypt_to_recipients(std::string_view("x"), {r, text});
        ASSERT_FALSE(e.ok()) << text;
        EXPECT_EQ(e.error().message(), "Invalid age public key") << text;
    }
    // A whole-upper-case recipient is still valid Bech32 but not age's form.
    EXPECT_FALSE(age_encrypt_to_recipients(std::string_view("x"), {upper}).ok());
    // An empty list has a message of its own, separate from that of a malformed key.
    auto none = age_encrypt_to_recipients(std::string_view("x"), {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Unable to encrypt: Missing recipients.");
}

TEST(VaultAge, PayloadSizesAndRoundTrips) {
    auto a = UnlockedIdentity::generate();
    auto with = ids({&a});
    struct Case { std::size_t n; std::size_t payload; };
    // Each 65536-byte chunk gains a 16-byte tag, and empty plaintext still takes one chunk. So
    // 65536 bytes give 65536 + 16 = 65552, while one more byte opens a second chunk: 65537 + 32 =
    // 65569. Three exactly full chunks add 48, not 64, because no empty chunk follows a full last
    // one.
    const Case cases[] = {{0, 16}, {1, 17}, {65535, 65551}, {65536, 65552}, {65537, 65569}, {3 * 65536, 3 * 65536 + 48}};
    for (const auto& c : cases) {
        std::string plain(c.n, '\0');
        for (std::size_t i = 0; i < c.n; ++i) plain[i] = static_cast<char>(i * 31 + 7);
        auto enc = age_encrypt_to_recipients(std::string_view(plain), {a.recipient()});
        ASSERT_TRUE(enc.ok()) << c.n;
        // The size read from the armored text and the size computed from the plaintext length must
        // both match the table, and so each other.
        EXPECT_EQ(armored_payload_size(*enc), c.payload) << c.n;
        EXPECT_EQ(expected_payload_size(c.n), c.payload) << c.n;
        EXPECT_TRUE(armor_decode(*enc).has_value());
        auto dec = decrypt_armored(*enc, with);
        ASSERT_TRUE(dec.ok()) << c.n << ": " << dec.error().message();
        EXPECT_EQ(std::string(dec->begin(), dec->end()), plain) << c.n;
    }
    // Encryption draws fresh random values each time, so equal plaintext to the same recipient
    // must not give equal output.
    auto e1 = age_encrypt_to_recipients(std::string_view("same"), {a.recipient()});
    auto e2 = age_encrypt_to_recipients(std::string_view("same"), {a.recipient()});
    EXPECT_NE(*e1, *e2);
}

TEST(VaultAge, ArmoredPayloadSizeRefusals) {
    auto a = UnlockedIdentity::generate();
    auto enc = age_encrypt_to_recipients(std::string_view("hello"), {a.recipient()});
    auto bin = armor_decode(*enc);
    std::string s(bin->begin(), bin->end());
    // This is the index of the line feed before the MAC line. The marker "--- " takes offsets 1 to
    // 4 from it, the 43 MAC characters 5 to 47 and the closing line feed 48. The 16-byte nonce
    // then fills 49 to 64 and the first tag 65 to 80.
    std::size_t mac_line = s.find("\n--- ");
    EXPECT_FALSE(armored_payload_size("not armor").has_value());
    EXPECT_FALSE(armored_payload_size(armor_encode(bytes_of("age-encryption.org/v2\n-> X"))).has_value());
    // Cut inside the first tag: shorter than header + nonce + one tag.
    EXPECT_FALSE(armored_payload_size(armor_encode(bytes_of(s.substr(0, mac_line + 80)))).has_value());
    // One byte more than the cut above completes the tag, which is the smallest payload possible.
    // The result is 16, so the nonce is not counted, and the size is found without decrypting
    // anything.
    EXPECT_EQ(armored_payload_size(armor_encode(bytes_of(s.substr(0, mac_line + 81)))), 16u);
    std::string broken_mac = s;
    // Offset 10 falls within the MAC, and an asterisk is outside the base64 alphabet, so the MAC
    // line no longer parses.
    broken_mac[mac_line + 10] = '*';
    EXPECT_FALSE(armored_payload_size(armor_encode(bytes_of(broken_mac))).has_value());
}

TEST(VaultAge, DecryptFailures) {
    auto k1 = UnlockedIdentity::generate(), k2 = UnlockedIdentity::generate(), k3 = UnlockedIdentity::generate();
    auto to_k2 = age_encrypt_to_recipients(std::string_view("secret"), {k2.recipient()});
    ASSERT_TRUE(to_k2.ok());
    // The matching identity is second in the list, so the search must go on past one that does not
    // fit.
    EXPECT_EQ(decrypt_message(*to_k2, ids({&k1, &k2})), "ok");
    EXPECT_EQ(decrypt_message(*to_k2, ids({&k1, &k3})), "Unable to decrypt: No matching keys found");
    // The same bad text gives two messages: an empty identity list is reported before the armor is
    // looked at, and the armor error appears once there is an identity to try.
    EXPECT_EQ(decrypt_message("not armor", {}), "Unable to decrypt: no identity is unlocked");
    EXPECT_EQ(decrypt_message("not armor", ids({&k1})), "Expected armored age ciphertext");

    auto fk = test::random_file_key();
    std::string by_passphrase = test::encrypt_with_stanzas(fk, {test::scrypt_stanza(fk, "pw", 2)}, "x");
    EXPECT_EQ(decrypt_message(by_passphrase, ids({&k1})), "Unable to decrypt: unexpected passphrase-encrypted payload");
    auto x = wrap_x25519_stanza(fk, k1.public_key());
    // A scrypt stanza must be the only one in a header. The file is refused even though k1 could
    // open the X25519 stanza, which wraps the same file key.
    std::string mixed = test::encrypt_with_stanzas(fk, {test::scrypt_stanza(fk, "pw", 2), *x}, "x");
    EXPECT_EQ(decrypt_message(mixed, ids({&k1})), "Unable to decrypt: Header is invalid");

    // The last payload byte belongs to the final chunk's tag.
    EXPECT_EQ(decrypt_message(tamper_binary(*to_k2, 1), ids({&k2})), "Unable to decrypt: decryption error");
    auto bin = armor_decode(*to_k2);
    std::string s(bin->begin(), bin->end());
    // Adding 5 steps over the line feed and the "--- " marker to the first MAC character. Trading
    // A for B leaves valid base64 of the same length, so the header still parses and only the MAC
    // comparison fails.
    std::size_t mac = s.find("\n--- ") + 5;
    s[mac] = s[mac] == 'A' ? 'B' : 'A';
    EXPECT_EQ(decrypt_message(armor_encode(bytes_of(s)), ids({&k2})), "Unable to decrypt: Header MAC is invalid");
    // The marker starts at mac - 4, so cutting at mac - 3 leaves a single dash on the last line
    // and the header never ends.
    std::string cut = std::string(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(mac - 3));
    EXPECT_EQ(decrypt_message(armor_encode(bytes_of(cut)), ids({&k2})), "Unable to decrypt: Incomplete header");
    // The v1 version line is 22 bytes with its line feed, and it is replaced whole. The edit would
    // also upset the MAC, so the expected message shows that the version is judged first.
    std::string v2 = "age-encryption.org/v2\n" + s.substr(22);
    EXPECT_EQ(decrypt_message(armor_encode(bytes_of(v2)), ids({&k2})),
              "Unable to decrypt: Unknown age format.\nHave you tried upgrading to the latest version?");
}

TEST(VaultAge, DecryptText) {
    auto k = UnlockedIdentity::generate();
    auto with = ids({&k});
    auto ok = age_encrypt_to_recipients(std::string_view("caf\xc3\xa9"), {k.recipient()});
    auto text = decrypt_armored_text(*ok, with);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->view(), "caf\xc3\xa9");
    // Encryption takes any bytes, and the text check happens on decryption. The byte 0xff cannot
    // occur in UTF-8.
    auto bad = age_encrypt_to_recipients(std::string_view("\xff\xfe"), {k.recipient()});
    auto r = decrypt_armored_text(*bad, with);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Unable to decrypt: secret is not valid UTF-8");
}

TEST(VaultAge, StreamingReadMatchesWholeRead) {
    auto k = UnlockedIdentity::generate();
    // The 200000 bytes span three full chunks and a last one of 3392, so the reads cross chunk
    // borders and end on a short piece.
    std::string plain(200000, 'q');
    // A period of 251 does not divide 65536, so the chunks differ from one another and a repeated
    // or swapped chunk would show.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 251);
    auto enc = age_encrypt_to_recipients(std::string_view(plain), {k.recipient()});
    auto bin = armor_decode(*enc);
    auto with = ids({&k});
    auto reader = AgeReader::open(*bin, with);
    ASSERT_TRUE(reader.ok());
    std::string got;
    std::uint8_t buf[4096];
    while (true) {
        auto n = reader->read(buf, sizeof buf);
        ASSERT_TRUE(n.ok());
        // A count of zero marks the end of the payload. A failed read stops the test at the
        // assertion above instead.
        if (*n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, plain);
}

TEST(VaultAge, DamagedArmorIsBadArmorWhereverTheDamageIs) {
    // The lines are checked as the payload is decoded; a damaged line is
    // still reported as bad armor, ahead of any other failure.
    auto k = UnlockedIdentity::generate(), other = UnlockedIdentity::generate();
    std::string plain(3 * 65536 + 100, 'q');
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 253);
    auto enc = age_encrypt_to_recipients(std::string_view(plain), {k.recipient()});
    ASSERT_TRUE(enc.ok());
    const std::string& good = *enc;
    // Armor lines are 64 characters and a line feed, 65 bytes in all. Dividing by 65 and
    // multiplying back rounds down to a line start: for a size of 1000, 500 / 65 * 65 is 455. Thus
    // middle + 64 is the line feed that the swapped case moves.
    const std::size_t body = kArmorHeader.size(), middle = body + good.size() / 2 / 65 * 65,
                      last_full = good.size() - kArmorFooter.size() - 200;
    auto with_char = [&](std::size_t at, char c) {
        std::string s = good;
        s[at] = c;
        return s;
    };
    auto swapped = [&](std::size_t at) {  // moves a line feed one place
        std::string s = good;
        std::swap(s[at], s[at + 1]);
        return s;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"bad character in the header lines", with_char(body + 70, '*')},
        {"bad character mid-payload", with_char(middle + 10, '*')},
        {"padding mid-payload", with_char(middle + 20, '=')},
        {"line feed moved mid-payload", swapped(middle + 64)},
        {"bad character near the end", with_char(last_full, '.')},
    };
    for (const auto& [what, text] : cases) {
        // Guards the table itself: an edit that happened to leave the text unchanged would test
        // nothing.
        ASSERT_NE(text, good) << what;
        EXPECT_FALSE(armor_check(text).has_value()) << what;
        EXPECT_EQ(decrypt_message(text, ids({&k})), "Expected armored age ciphertext") << what;
        // With a key that does not match, the header alone would be enough to report a missing
        // key. The armor error must still win, even when the damage lies far into the payload.
        EXPECT_EQ(decrypt_message(text, ids({&other})), "Expected armored age ciphertext") << what;
    }
    EXPECT_FALSE(armored_payload_size(with_char(body + 70, '*')).has_value());
    // The undamaged text opens, so the refusals above come from the damage alone.
    EXPECT_EQ(decrypt_message(good, ids({&k})), "ok");
}

TEST(VaultAge, PlaintextHashedInTheSamePass) {
    auto k = UnlockedIdentity::generate();
    // The sizes cover an empty plaintext, exactly one full chunk, and three full chunks with a
    // short fourth.
    for (std::size_t n : {0u, 65536u, 200001u}) {
        std::string plain(n, '\0');
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7 + 1);
        // Both hashers are fed through the optional last argument, one while sealing and one while
        // opening. They are made anew for each size, so nothing carries over between rounds.
        crypto::Sha256 sealed, opened;
        auto enc = age_encrypt_to_recipients(bytes_of(plain), {k.recipient()}, &sealed);
        ASSERT_TRUE(enc.ok());
        auto dec = decrypt_armored(*enc, ids({&k}), &opened);
        ASSERT_TRUE(dec.ok());
        const auto expected = crypto::sha256(bytes_of(plain));
        EXPECT_EQ(sealed.finish(), expected) << n;
        EXPECT_EQ(opened.finish(), expected) << n;
    }
}

TEST(VaultIdentity, ParsingAndRecipients) {
    auto k = UnlockedIdentity::generate();
    std::string text(k.to_text().view());
    std::string recipient = k.recipient();
    // The length is 4 for "age1", 52 for the key (256 bits in groups of 5, rounded up) and 6 for
    // the checksum.
    EXPECT_EQ(recipient.size(), 62u);
    EXPECT_EQ(text.rfind("AGE-SECRET-KEY-1", 0), 0u);
    // Whitespace around an identity is ignored, including the non-ASCII U+00A0 and U+3000 in the
    // third entry.
    const std::string spaced[] = {text + "\n", "  " + text, "\xc2\xa0" + text + "\xe3\x80\x80", "\t" + text + "\r\n"};
    for (const auto& t : spaced) {
        auto r = identity_recipient(t);
        ASSERT_TRUE(r.ok()) << t;
        EXPECT_EQ(*r, recipient);
        EXPECT_TRUE(check_identity_matches(t, recipient).ok());
    }
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the ends are trimmed, so a space inside the key is refused. An all-lower-case key is
    // refused too, though Bech32 itself would allow it.
    const std::string invalid[] = {"", lower, text.substr(0, text.size() - 1), recipient, "x" + text,
                                   text.substr(0, 20) + " " + text.substr(20)};
    for (const auto& t : invalid) {
        auto r = check_identity_matches(t, recipient);
        ASSERT_FALSE(r.ok()) << t;
        EXPECT_EQ(r.error().message(), "Invalid age identity") << t;
    }
    std::string upper_recipient = recipient;
    for (auto& c : upper_recipient) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The recipient is compared as exact text. Upper case counts as a mismatch although it spells
    // the same key, and the trailing space below is not trimmed as it would be on an identity.
    auto m = check_identity_matches(text, upper_recipient);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "The private identity does not match your public key");
    EXPECT_FALSE(check_identity_matches(text, recipient + " ").ok());
}

TEST(VaultIdentity, KnownKeyPair) {
    // RFC 7748, section 6.1: Alice's private and public keys.
    const std::uint8_t secret[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                     0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                     0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
    // A published pair ties the key derivation to values from outside the program, where generated
    // keys could only agree with themselves.
    auto id = UnlockedIdentity::from_secret(secret);
    EXPECT_EQ(hex_lower(id.public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    auto parsed = parse_age_identity(id.to_text().view());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(std::memcmp(parsed->secret(), secret, 32), 0);
    EXPECT_EQ(parse_age_recipient(id.recipient()), id.public_key());
}

TEST(VaultIdentity, UnwrapPassphraseIdentity) {
    auto k = UnlockedIdentity::generate(), other = UnlockedIdentity::generate();
    // The trailing line feed must survive: the identity is checked with it trimmed, but the
    // decrypted text is handed back whole.
    std::string text = std::string(k.to_text().view()) + "\n";
    std::string pub = k.recipient();
    auto fk = test::random_file_key();
    auto x = wrap_x25519_stanza(fk, k.public_key());

    struct Case { const char* what; std::string armored; const char* pass; std::string want; };
    // Each row is unwrapped against the public key of k, and want holds either "ok" or the full
    // error message. Work factor 2 keeps the directly built scrypt stanzas cheap.
    const Case cases[] = {
        {"correct", test::passphrase_encrypt(text, "pw"), "pw", "ok"},
        {"wrong passphrase", test::passphrase_encrypt(text, "pw"), "pW", "Incorrect unlock passphrase"},
        {"not armor", "nope", "pw", "Expected armored age ciphertext"},
        {"lone X25519 stanza", test::encrypt_with_stanzas(fk, {*x}, text), "pw",
         "Expected a passphrase-wrapped age identity"},
        {"two scrypt stanzas",
         test::encrypt_with_stanzas(fk, {test::scrypt_stanza(fk, "pw", 2), test::scrypt_stanza(fk, "pw", 2)}, text),
         "pw", "Unable to decrypt: Header is invalid"},
        {"scrypt and X25519", test::encrypt_with_stanzas(fk, {test::scrypt_stanza(fk, "pw", 2), *x}, text), "pw",
         "Unable to decrypt: Header is invalid"},
        {"identity of another key", test::passphrase_encrypt(std::string(other.to_text().view()), "pw"), "pw",
         "The private identity does not match your public key"},
        {"not an identity", test::passphrase_encrypt("hello", "pw"), "pw", "Invalid age identity"},
        {"not UTF-8", test::passphrase_encrypt("\xff", "pw"), "pw", "Invalid age identity"},
    };
    for (const auto& c : cases) {
        auto r = unwrap_passphrase_identity(c.armored, c.pass, pub);
        if (c.want == "ok") {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
            EXPECT_EQ(r->view(), text) << c.what;  // exactly as decrypted
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().message(), c.want) << c.what;
        }
    }
}

TEST(VaultIdentity, WrongPassphraseAndCorruptFileDiffer) {
    auto k = UnlockedIdentity::generate();
    std::string text(k.to_text().view());
    std::string wrapped = test::passphrase_encrypt(text, "pw");
    // A wrong passphrase cannot open the scrypt stanza that wraps the file key, and it has an
    // error kind of its own so that callers can tell it from damage.
    auto wrong = unwrap_passphrase_identity(wrapped, "other", k.recipient());
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), VaultError::Kind::IncorrectPassphrase);

    // The passphrase is right and the header intact, so the file key unwraps and only the
    // payload's final tag fails.
    auto corrupt = unwrap_passphrase_identity(tamper_binary(wrapped, 1), "pw", k.recipient());
    ASSERT_FALSE(corrupt.ok());
    EXPECT_EQ(corrupt.error().message(), "Unable to decrypt: decryption error");

    auto bin = armor_decode(wrapped);
    std::string s(bin->begin(), bin->end());
    std::size_t mac = s.find("\n--- ") + 5;
    // The stanza still opens, but the MAC computed with its file key no longer equals the one in
    // the file.
    s[mac] = s[mac] == 'A' ? 'B' : 'A';
    auto bad_mac = unwrap_passphrase_identity(armor_encode(bytes_of(s)), "pw", k.recipient());
    ASSERT_FALSE(bad_mac.ok());
    EXPECT_EQ(bad_mac.error().message(), "Unable to decrypt: Header MAC is invalid");
}

TEST(VaultIdentity, WorkFactorAboveTwentyRefusedBeforeDerivation) {
    auto k = UnlockedIdentity::generate();
    std::string wrapped = test::passphrase_encrypt(std::string(k.to_text().view()), "pw", 4);
    // Raise the stanza's work factor to 21 without deriving at that cost.
    auto bin = armor_decode(wrapped);
    std::string s(bin->begin(), bin->end());
    // The work factor is the last argument on the scrypt stanza line, and the header comes first
    // in the file, so the first match is the right one.
    std::size_t at = s.find(" 4\n");
    ASSERT_NE(at, std::string::npos);
    // The change also makes the header MAC wrong. The expected error shows that the limit is
    // applied before the MAC or the passphrase is tried.
    s.replace(at, 3, " 21\n");
    auto r = unwrap_passphrase_identity(armor_encode(bytes_of(s)), "pw", k.recipient());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Decrypt);
    // Only the start is compared, because the text goes on with an estimate of the time.
    EXPECT_EQ(r.error().detail().rfind("Excessive work parameter for passphrase.\nDecryption would take around ", 0), 0u)
        << r.error().detail();
}
