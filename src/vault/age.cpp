/*
 * Encrypts and decrypts age v1 files, either for X25519 recipients or under a passphrase.
 * Decryption goes from an AgeInput (binary or armored bytes) through read_age_header to a stanza
 * that yields the file key; AgeReader::from_header then checks the header MAC before it builds the
 * reader that opens the payload chunk by chunk. Encryption runs the other way: wrap the file key
 * per recipient, build the header with its MAC, then seal chunks straight into the armor. Both
 * directions share derive, stream_nonce and the salt layout of the X25519 stanza, so a change to
 * one side must be made to the other.
 */
#include "vault/age.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include <openssl/crypto.h>

#include "text/output.hpp"
#include "vault/armor.hpp"

namespace qvl::vault {

namespace {

constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
// An encrypted chunk on the wire is the plaintext chunk followed by its authentication tag.
constexpr std::size_t kEncChunk = kAgeChunkSize + kAgeTagSize;
// The file key is 16 bytes; wrapped, it grows by one tag.
constexpr std::size_t kWrappedKeySize = 16 + kAgeTagSize;
// A full stanza body line is 64 Base64 characters, which hold 48 bytes. The parser uses this to
// tell a continuing line from the last one.
constexpr std::size_t kBodyLineBytes = 48;

const char* const kInvalidHeader = "Header is invalid";
const char* const kIncompleteHeader = "Incomplete header";
const char* const kMacInvalid = "Header MAC is invalid";
const char* const kNoMatch = "No matching keys found";
const char* const kUnknownFormat = "Unknown age format.\nHave you tried upgrading to the latest version?";
const char* const kChunkFailed = "decryption error";

AgeFailure header_failure() { return {AgeFailure::Kind::Header, kInvalidHeader}; }
AgeFailure payload_failure(std::string text) { return {AgeFailure::Kind::Payload, std::move(text)}; }

bool is_arg_char(unsigned char c) { return c >= 33 && c <= 126; }

// Keeps empty parts, so two spaces in a row or a trailing space show up as an empty string that
// the header parser can refuse. The result has at least one element, even for an empty line, which
// is why parts[0] may be read without a check.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t sp = line.find(' ', pos);
        if (sp == std::string_view::npos) {
            parts.push_back(line.substr(pos));
            return parts;
        }
        parts.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
}

// Strict unpadded Base64 of exactly `want` bytes.
bool decode_exact(std::string_view text, std::uint8_t* out, std::size_t want) {
    // The length test comes first so that one size of text is accepted per value: 32 bytes need
    // exactly 43 characters, 16 bytes need 22.
    if (base64_encoded_size(want, false) != text.size()) return false;
    std::uint8_t buf[64];
    // 84 characters decode to 63 bytes, the most that is let into the 64-byte buffer.
    if (text.size() > 84) return false;
    auto n = base64_decode_to(text, buf, false);
    bool ok = n && *n == want;
    if (ok) std::memcpy(out, buf, want);
    secure_zero(buf, sizeof buf);
    return ok;
}

// Writes the counter big-endian into bytes 3 to 10 and the final-chunk flag into byte 11; bytes 0
// to 2 stay zero. Counter 258 on the last chunk gives byte 9 = 1, byte 10 = 2, byte 11 = 1.
// Because the flag is part of the nonce, a chunk sealed as final does not open as a middle one,
// and cutting a file at a chunk boundary is noticed.
void stream_nonce(std::uint64_t counter, bool last, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
}

void append_stanza(std::string& out, const AgeStanza& st) {
    out += "->";
    out += ' ';
    out += st.type;
    for (const auto& a : st.args) {
        out += ' ';
        out += a;
    }
    out += '\n';
    std::string b64 = base64_encode(st.body, false);
    std::size_t i = 0;
    for (; i + 64 <= b64.size(); i += 64) {
        out.append(b64, i, 64);
        out += '\n';
    }
    // This last line is written even when it is empty. A 48-byte body fills one line of 64
    // characters exactly, and the parser ends a body only at a shorter line, so without the empty
    // line it would take the next stanza for more body.
    out.append(b64, i, std::string::npos);
    out += '\n';
}

// HKDF-SHA-256 from the file key. The info text keeps the uses apart: "header" with an empty salt
// gives the MAC key, "payload" with the file's nonce gives the chunk key.
crypto::Key32 derive(const FileKey& file_key, ByteView salt, std::string_view info) {
    crypto::Key32 k;
    crypto::hkdf_sha256(file_key, salt, info, k.data(), k.size());
    return k;
}

// Stanza bodies seal the file key under a single-use key, so the nonce is zero.
bool unwrap_file_key(const crypto::Key32& wrap_key, ByteView body, FileKey& out) {
    crypto::ChaChaPoly aead(wrap_key.data());
    const std::uint8_t zero_nonce[12] = {};
    return aead.open(zero_nonce, body, out.data());
}

std::string excessive_work_text(std::uint64_t work_factor) {
    // About one second at 2^18 on current hardware; doubles with each step.
    std::uint64_t seconds = work_factor >= 18 ? (std::uint64_t(1) << std::min<std::uint64_t>(work_factor - 18, 62)) : 1;
    return "Excessive work parameter for passphrase.\nDecryption would take around " + std::to_string(seconds) +
           " seconds.";
}

}  // namespace

// ---- Keys -----------------------------------------------------------------

UnlockedIdentity UnlockedIdentity::from_secret(const std::uint8_t secret[32]) {
    UnlockedIdentity id;
    std::memcpy(id.secret_.data(), secret, 32);
    crypto::x25519_base(id.secret_.data(), id.public_.data());
    return id;
}

UnlockedIdentity UnlockedIdentity::generate() {
    crypto::Key32 s;
    crypto::random_fill(s.data(), s.size());
    return from_secret(s.data());
}

std::string UnlockedIdentity::recipient() const { return encode_age_recipient(public_); }

SecretString UnlockedIdentity::to_text() const {
    std::string t = bech32_encode(kIdentityHrp, secret_, true);
    SecretString out(t);
    // std::string does not wipe its memory when it is freed, so the encoded secret is overwritten
    // here.
    secure_zero(t.data(), t.size());
    return out;
}

// Accepts nothing but the Bech32 form with the "age" prefix and exactly 32 bytes of data.
// Surrounding white space is not trimmed, unlike in parse_age_identity.
std::optional<PublicKey> parse_age_recipient(std::string_view text) {
    auto d = bech32_decode(text);
    if (!d || d->hrp != kRecipientHrp || d->data.size() != 32) return std::nullopt;
    PublicKey k{};
    std::copy(d->data.begin(), d->data.end(), k.begin());
    return k;
}

std::string encode_age_recipient(const PublicKey& key) { return bech32_encode(kRecipientHrp, key, false); }

Result<UnlockedIdentity, VaultError> parse_age_identity(std::string_view text) {
    auto d = bech32_decode(trim_white_space(text));
    if (!d || d->hrp != kIdentityHrp || d->data.size() != 32) return fail(VaultError::invalid_identity());
    return UnlockedIdentity::from_secret(d->data.data());
}

Result<std::string, VaultError> identity_recipient(std::string_view text) {
    auto id = parse_age_identity(text);
    if (!id) return fail(std::move(id).error());
    return id->recipient();
}

Result<void, VaultError> check_identity_matches(std::string_view identity_text, std::string_view expected_public_key) {
    auto r = identity_recipient(identity_text);
    if (!r) return fail(std::move(r).error());
    // Compares the encoded text, not the key bytes, so the expected key must be spelled exactly as
    // encode_age_recipient writes it; another spelling counts as a mismatch.
    if (*r != expected_public_key) return fail(VaultError::identity_mismatch());
    return {};
}

// ---- Header ---------------------------------------------------------------

Result<AgeHeader, AgeFailure> parse_age_header(ByteView file) {
    std::string_view s = text_of(file);
    std::size_t pos = 0;
    auto next_line = [&](std::string_view& line) {
        std::size_t nl = s.find('\n', pos);
        // A line counts only once its line feed is there, so a line cut off by the end of the
        // buffer is not mistaken for a short one.
        if (nl == std::string_view::npos) return false;
        line = s.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
    };

    std::string_view line;
    if (!next_line(line)) {
        // With no line feed at all, text that is a beginning of the version line is merely
        // incomplete: "age-enc" may still grow into it, while "hello" or empty input is refused as
        // not a header.
        if (kAgeVersionLine.substr(0, std::min(s.size(), kAgeVersionLine.size())) == s.substr(0, kAgeVersionLine.size()) &&
            !s.empty())
            return fail(AgeFailure{AgeFailure::Kind::Incomplete, kIncompleteHeader});
        if (s.substr(0, 19) == "age-encryption.org/") return fail(AgeFailure{AgeFailure::Kind::UnknownVersion, kUnknownFormat});
        return fail(header_failure());
    }
    // next_line drops the line feed, so the last character of the version line is left out of the
    // comparison.
    if (line != kAgeVersionLine.substr(0, kAgeVersionLine.size() - 1)) {
        if (line.substr(0, 19) == "age-encryption.org/")
            return fail(AgeFailure{AgeFailure::Kind::UnknownVersion, kUnknownFormat});
        return fail(header_failure());
    }

    AgeHeader h;
    while (true) {
        std::size_t line_start = pos;
        if (!next_line(line)) return fail(AgeFailure{AgeFailure::Kind::Incomplete, kIncompleteHeader});
        if (line.substr(0, 3) == "---") {
            auto parts = split_spaces(line);
            // Exactly one space and one MAC must follow the dashes. A doubled space yields three
            // parts and is refused.
            if (parts.size() != 2 || parts[0] != "---" || !decode_exact(parts[1], h.mac.data(), 32))
                return fail(header_failure());
            // The MAC covers the header from its first byte up to and including the three dashes,
            // but not the space or the MAC itself. prepare_age_header computes it over the same
            // range.
            h.mac_input_size = line_start + 3;
            // One past the footer's line feed, where the payload nonce begins.
            h.size = pos;
            break;
        }
        if (line.substr(0, 2) != "->") return fail(header_failure());
        auto parts = split_spaces(line);
        // Refuses a bare "->" as well as "->X25519" without the space, which passes the
        // two-character test above but splits into one part.
        if (parts[0] != "->" || parts.size() < 2) return fail(header_failure());
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i].empty()) return fail(header_failure());
            for (char c : parts[i])
                if (!is_arg_char(static_cast<unsigned char>(c))) return fail(header_failure());
        }
        AgeStanza st;
        st.type = std::string(parts[1]);
        for (std::size_t i = 2; i < parts.size(); ++i) st.args.emplace_back(parts[i]);
        // Body lines of 64 characters continue the body; a shorter one ends it.
        while (true) {
            if (!next_line(line)) return fail(AgeFailure{AgeFailure::Kind::Incomplete, kIncompleteHeader});
            // Must precede the decoding: 64 characters give at most 48 bytes, which is what keeps
            // the decoder within buf.
            if (line.size() > 64) return fail(header_failure());
            std::uint8_t buf[kBodyLineBytes + 2];
            auto n = base64_decode_to(line, buf, false);
            if (!n) return fail(header_failure());
            st.body.insert(st.body.end(), buf, buf + *n);
            // An empty line decodes to no bytes and so ends the body too, as needed after a body
            // whose length is a multiple of 48.
            if (*n < kBodyLineBytes) break;
        }
        h.stanzas.push_back(std::move(st));
    }
    if (h.stanzas.empty()) return fail(header_failure());
    // A passphrase stanza must stand alone. Otherwise someone who knows just one of the other keys
    // could have made a file that seems to come from a holder of the passphrase.
    for (const auto& st : h.stanzas)
        if (st.type == "scrypt" && h.stanzas.size() != 1) return fail(header_failure());
    return h;
}

// ---- Input and reader ------------------------------------------------------

AgeInput AgeInput::binary(ByteView file) {
    AgeInput in;
    in.binary_ = file;
    in.size_ = file.size();
    return in;
}

// Checks the whole armor up front, so bad armor is reported before decoding begins.
std::optional<AgeInput> AgeInput::armored(std::string_view text) {
    if (!armor_check(text)) return std::nullopt;
    return armored_framed(text);
}

std::optional<AgeInput> AgeInput::armored_framed(std::string_view text) {
    // Looks at the framing alone. Damage inside the body surfaces later, when get() decodes that
    // range, so users of this variant must consult intact().
    auto size = armor_frame(text);
    if (!size) return std::nullopt;
    AgeInput in;
    in.armored_ = text;
    in.size_ = *size;
    return in;
}

// The caller keeps offset + n within size(). For armored input the returned view points into buf_,
// and the next call overwrites it, so use it up before calling again.
ByteView AgeInput::get(std::size_t offset, std::size_t n) {
    if (armored_.empty()) return binary_.subspan(offset, n);
    buf_.resize(n);
    if (!armor_decode_range(armored_, offset, n, buf_.data())) {
        // There is no error return here: a range that does not decode comes back as zeros and the
        // flag stays down. Authentication of the data then fails as a rule, and callers that want
        // to name the armor as the cause ask intact().
        intact_ = false;
        std::fill(buf_.begin(), buf_.end(), 0);
    }
    return {buf_.data(), n};
}

Result<AgeHeader, AgeFailure> read_age_header(AgeInput& input) {
    // Headers are small; decode more of armored input only when one is longer.
    std::size_t n = std::min<std::size_t>(input.size(), 4096);
    while (true) {
        // Parsing starts over with a larger prefix while the header is cut off: 4096 bytes, then
        // 32768, then 262144, up to the whole input. Once everything has been offered, Incomplete
        // is the final answer.
        auto h = parse_age_header(input.get(0, n));
        if (h.ok() || h.error().kind != AgeFailure::Kind::Incomplete || n == input.size()) return h;
        n = std::min(input.size(), n * 8);
    }
}

// Position and counter advance together, and only after a chunk has been authenticated. Plaintext
// from chunk_pos to chunk_len has been decrypted but not yet handed out.
struct AgeReader::State {
    AgeInput input;
    std::size_t pos = 0;  // in the input, within the payload
    std::unique_ptr<crypto::ChaChaPoly> aead;
    std::uint64_t counter = 0;
    bool finished = false;                   // the final chunk was read
    std::optional<AgeFailure> failure;       // sticky failure
    std::optional<AgeFailure> after_buffer;  // failure to report once the buffer is drained
    SecretBytes chunk = SecretBytes(kAgeChunkSize);
    std::size_t chunk_pos = 0, chunk_len = 0;

    explicit State(AgeInput in) : input(std::move(in)) {}

    // Decrypts the next chunk into out (room for kAgeChunkSize bytes);
    // returns its length.
    Result<std::size_t, AgeFailure> next_chunk(std::uint8_t* out) {
        std::size_t remaining = input.size() - pos;
        // Callers stop once finished is set, so running out of input here means that no chunk
        // carried the final flag.
        if (remaining == 0) return fail(payload_failure("payload is truncated: the final chunk is missing"));
        std::uint8_t nonce[12];
        // Anything shorter than a full chunk can only be the final one. A full-size chunk is first
        // taken for a middle one.
        bool last = remaining < kEncChunk;
        std::size_t take = last ? remaining : kEncChunk;
        // An empty final chunk is allowed just for an empty file, as chunk 0. After other data it
        // would be a second encoding of the same plaintext.
        if (last && counter != 0 && take == kAgeTagSize) return fail(payload_failure("the final chunk is empty"));
        ByteView in = input.get(pos, take);
        stream_nonce(counter, last, nonce);
        bool ok = aead->open(nonce, in, out);
        if (!ok && !last) {
            // A full-size chunk may be the final one.
            last = true;
            // A plaintext of exactly one chunk size is a single full-size chunk sealed with the
            // final flag, so the first attempt fails and this one opens it. The extra attempt
            // costs time on such a last chunk or on a damaged one.
            stream_nonce(counter, true, nonce);
            ok = aead->open(nonce, in, out);
        }
        if (!ok) return fail(payload_failure(kChunkFailed));
        pos += take;
        ++counter;
        if (last) {
            finished = true;
            // The chunk itself is authentic, so its plaintext is delivered first and the error
            // follows on the next request. This arises only after a full-size final chunk, since a
            // shorter one takes all the remaining input.
            if (pos != input.size()) after_buffer = payload_failure("trailing data after the final chunk");
        }
        return take - kAgeTagSize;
    }
};

AgeReader::AgeReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
AgeReader::AgeReader(AgeReader&&) noexcept = default;
AgeReader& AgeReader::operator=(AgeReader&&) noexcept = default;
AgeReader::~AgeReader() = default;

bool AgeReader::input_intact() const noexcept { return s_->input.intact(); }

std::size_t AgeReader::max_remaining() const noexcept {
    std::size_t rest = s_->input.size() - s_->pos;
    // Rounds up, as a partial chunk also carries a tag. With 64 KiB chunks and 16-byte tags, 65668
    // bytes left make 2 chunks and 65636 bytes of plaintext. The comparison below keeps a
    // remainder shorter than its tags from wrapping round; it yields 0.
    std::size_t chunks = (rest + kEncChunk - 1) / kEncChunk;
    return (s_->chunk_len - s_->chunk_pos) + (rest > chunks * kAgeTagSize ? rest - chunks * kAgeTagSize : 0);
}

// Hands out at most what is left of one chunk, so fewer than n bytes is normal, and 0 for a
// non-zero n means the end. Truncation shows up only at the end of the data: a caller must read
// until 0 before treating the content as complete.
Result<std::size_t, AgeFailure> AgeReader::read(std::uint8_t* out, std::size_t n) {
    State& st = *s_;
    if (n == 0) return std::size_t{0};
    // A loop, because the sole chunk of an empty file decrypts to nothing; the second pass then
    // finds finished set and returns 0.
    while (st.chunk_pos == st.chunk_len) {
        if (st.failure) return fail(*st.failure);
        if (st.after_buffer) {
            st.failure = st.after_buffer;
            return fail(*st.failure);
        }
        if (st.finished) return std::size_t{0};
        auto r = st.next_chunk(st.chunk.data());
        if (!r) {
            st.failure = r.error();
            return fail(std::move(r).error());
        }
        st.chunk_pos = 0;
        st.chunk_len = *r;
    }
    std::size_t take = std::min(n, st.chunk_len - st.chunk_pos);
    std::memcpy(out, st.chunk.data() + st.chunk_pos, take);
    st.chunk_pos += take;
    // Plaintext is wiped from the buffer as soon as it has been handed out in full.
    if (st.chunk_pos == st.chunk_len) secure_zero(st.chunk.data(), st.chunk_len);
    return take;
}

// Appends to out and feeds the same bytes to the digest; bytes that an earlier read() returned are
// in neither. On failure the chunks decrypted so far stay in out, so the caller must discard them.
Result<void, AgeFailure> AgeReader::read_all(SecretBytes& out, crypto::Sha256* digest) {
    State& st = *s_;
    out.reserve(out.size() + max_remaining());
    // Drain what an earlier read() left in the chunk buffer.
    if (st.chunk_pos < st.chunk_len) {
        ByteView rest(st.chunk.data() + st.chunk_pos, st.chunk_len - st.chunk_pos);
        if (digest != nullptr) digest->update(rest);
        out.insert(out.end(), rest.begin(), rest.end());
        secure_zero(st.chunk.data(), st.chunk_len);
        // Marks the buffer as drained, so a later read() does not return these wiped bytes and
        // goes on to the end or the stored failure.
        st.chunk_pos = st.chunk_len = 0;
    }
    while (true) {
        if (st.failure) return fail(*st.failure);
        if (st.after_buffer) {
            st.failure = st.after_buffer;
            return fail(*st.failure);
        }
        if (st.finished) return {};
        // Decrypt straight into the destination; a failed chunk leaves nothing.
        // Growing by one chunk fills only memory about to be written.
        std::size_t old = out.size();
        // next_chunk needs room for a full chunk even if the last one is short. For 100 bytes of
        // plaintext the first reserve asks for just 100, so the room is made here.
        if (out.capacity() - old < kAgeChunkSize) out.reserve(old + kAgeChunkSize);
        out.resize(old + kAgeChunkSize);
        auto r = st.next_chunk(out.data() + old);
        if (!r) {
            out.resize(old);
            st.failure = r.error();
            return fail(std::move(r).error());
        }
        out.resize(old + *r);
        if (digest != nullptr) digest->update(ByteView(out.data() + old, *r));
    }
}

Result<AgeReader, AgeFailure> AgeReader::from_header(AgeInput input, const AgeHeader& h, const FileKey& file_key) {
    // The MAC is checked before anything else from the file is used with the file key. The
    // comparison takes the same time wherever the bytes differ.
    auto mac_key = derive(file_key, {}, "header");
    auto mac = crypto::hmac_sha256(mac_key, input.get(0, h.mac_input_size));
    if (CRYPTO_memcmp(mac.data(), h.mac.data(), mac.size()) != 0)
        return fail(AgeFailure{AgeFailure::Kind::Mac, kMacInvalid});
    // Tested before the nonce is fetched, since get() needs its range to lie within the input.
    if (input.size() < h.size + kAgeNonceSize) return fail(header_failure());
    auto payload_key = derive(file_key, input.get(h.size, kAgeNonceSize), "payload");
    // The input moves into the state here, so the MAC range and the nonce must have been read by
    // now.
    auto st = std::make_unique<State>(std::move(input));
    st->pos = h.size + kAgeNonceSize;
    st->aead = std::make_unique<crypto::ChaChaPoly>(payload_key.data());
    return AgeReader(std::move(st));
}

Result<AgeReader, AgeFailure> AgeReader::open(AgeInput input, std::span<const UnlockedIdentity> identities) {
    auto h = read_age_header(input);
    if (!h) return fail(std::move(h).error());
    for (const auto& id : identities) {
        for (const auto& st : h->stanzas) {
            if (st.type != "X25519") continue;
            // A malformed X25519 stanza refuses the whole file, even if a later stanza would fit.
            // Stanzas of other types are skipped, and a well-formed one that does not open is
            // taken as meant for another key.
            if (st.args.size() != 1) return fail(header_failure());
            std::uint8_t share[32];
            if (!decode_exact(st.args[0], share, 32)) return fail(header_failure());
            crypto::Key32 shared;
            if (!crypto::x25519(id.secret(), share, shared.data())) return fail(header_failure());
            if (st.body.size() != kWrappedKeySize) return fail(header_failure());
            std::uint8_t salt[64];
            // Ephemeral share first, recipient key second, as in wrap_x25519_stanza. The order
            // goes into the key derivation, so swapping it on one side makes the file key
            // impossible to unwrap.
            std::memcpy(salt, share, 32);
            std::memcpy(salt + 32, id.public_key().data(), 32);
            crypto::Key32 wrap_key;
            crypto::hkdf_sha256(shared, ByteView(salt, 64), kX25519Label, wrap_key.data(), wrap_key.size());
            FileKey file_key;
            if (!unwrap_file_key(wrap_key, st.body, file_key)) continue;
            // The first stanza that opens settles the outcome: if the MAC then fails, no further
            // identity is tried.
            return from_header(std::move(input), *h, file_key);
        }
    }
    return fail(AgeFailure{AgeFailure::Kind::NoMatch, kNoMatch});
}

Result<AgeReader, AgeFailure> AgeReader::open_with_passphrase(AgeInput input, std::string_view passphrase,
                                                              unsigned max_work_factor) {
    auto h = read_age_header(input);
    if (!h) return fail(std::move(h).error());
    for (const auto& st : h->stanzas) {
        if (st.type != "scrypt") continue;
        if (st.args.size() != 2) return fail(header_failure());
        std::uint8_t salt[kScryptLabel.size() + 16];
        std::memcpy(salt, kScryptLabel.data(), kScryptLabel.size());
        if (!decode_exact(st.args[0], salt + kScryptLabel.size(), 16)) return fail(header_failure());
        // The work factor is a plain decimal number: no sign, no leading zero.
        std::string_view wf = st.args[1];
        // Two digits at most, so the value stays below 100 and the conversion cannot overflow.
        // "18" passes; "0", "08" and "+9" are refused.
        if (wf.empty() || wf.size() > 2 || wf[0] == '0' ||
            !std::all_of(wf.begin(), wf.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail(header_failure());
        unsigned log_n = 0;
        std::from_chars(wf.data(), wf.data() + wf.size(), log_n);
        // Must come before the scrypt call, because the file chooses this number and each step
        // doubles the work.
        if (log_n > max_work_factor) return fail(AgeFailure{AgeFailure::Kind::ExcessiveWork, excessive_work_text(log_n)});
        if (st.body.size() != kWrappedKeySize) return fail(header_failure());
        crypto::Key32 wrap_key;
        if (!crypto::scrypt(bytes_of(passphrase), ByteView(salt, sizeof salt), log_n, wrap_key.data(), wrap_key.size()))
            return fail(header_failure());
        FileKey file_key;
        // The header parser allows a scrypt stanza only on its own, so there is no other to try; a
        // wrong passphrase ends as NoMatch.
        if (!unwrap_file_key(wrap_key, st.body, file_key)) break;
        return from_header(std::move(input), *h, file_key);
    }
    return fail(AgeFailure{AgeFailure::Kind::NoMatch, kNoMatch});
}

// ---- Writer ---------------------------------------------------------------

Result<AgeStanza, VaultError> wrap_x25519_stanza(const FileKey& file_key, const PublicKey& recipient) {
    // A fresh ephemeral key per call makes the wrapping key single-use, which is what permits the
    // zero nonce below.
    crypto::Key32 eph;
    crypto::random_fill(eph.data(), eph.size());
    std::uint8_t eph_pub[32];
    crypto::Key32 shared;
    if (!crypto::x25519_base(eph.data(), eph_pub) || !crypto::x25519(eph.data(), recipient.data(), shared.data()))
        return fail(VaultError::encrypt("the recipient's X25519 key is a low-order point"));
    std::uint8_t salt[64];
    std::memcpy(salt, eph_pub, 32);
    std::memcpy(salt + 32, recipient.data(), 32);
    crypto::Key32 wrap_key;
    crypto::hkdf_sha256(shared, ByteView(salt, 64), kX25519Label, wrap_key.data(), wrap_key.size());
    AgeStanza st;
    st.type = "X25519";
    st.args.push_back(base64_encode(ByteView(eph_pub, 32), false));
    st.body.resize(kWrappedKeySize);
    crypto::ChaChaPoly aead(wrap_key.data());
    const std::uint8_t zero_nonce[12] = {};
    if (!aead.seal(zero_nonce, file_key, st.body.data())) return fail(VaultError::encrypt("cannot wrap the file key"));
    return st;
}

PreparedHeader prepare_age_header(const FileKey& file_key, const std::vector<AgeStanza>& stanzas) {
    PreparedHeader p;
    p.text.reserve(64 + stanzas.size() * 128);
    p.text += kAgeVersionLine;
    for (const auto& st : stanzas) append_stanza(p.text, st);
    p.text += "---";
    auto mac_key = derive(file_key, {}, "header");
    // Taken before the space and the MAC are added, so that it covers exactly the bytes the reader
    // measures as mac_input_size.
    auto mac = crypto::hmac_sha256(mac_key, bytes_of(p.text));
    p.text += ' ';
    p.text += base64_encode(mac, false);
    p.text += '\n';
    crypto::random_fill(p.nonce.data(), p.nonce.size());
    // A prepared header serves one plaintext. age_stream_encrypt counts chunks from 0, so using
    // the header twice would repeat nonces under the same key.
    p.payload_key = derive(file_key, p.nonce, "payload");
    return p;
}

std::size_t expected_payload_size(std::size_t n) {
    // Rounds up but never below one chunk, since empty plaintext still gets a tag. With 64 KiB
    // chunks, 0 bytes become 16, 65536 become 65552 and 65537 become 65569.
    std::size_t chunks = std::max<std::size_t>(1, (n + kAgeChunkSize - 1) / kAgeChunkSize);
    return n + kAgeTagSize * chunks;
}

Result<std::string, VaultError> age_stream_encrypt(const PreparedHeader& header, ByteView plaintext,
                                                   crypto::Sha256* digest) {
    // Each sealed chunk goes straight into the armor: the binary file is never
    // held whole, and the plaintext is read in place, once (the hash reads the
    // chunk while it is in cache).
    ArmorWriter armor(header.text.size() + kAgeNonceSize + expected_payload_size(plaintext.size()));
    armor.write(bytes_of(header.text));
    armor.write(header.nonce);
    crypto::ChaChaPoly aead(header.payload_key.data());
    std::vector<std::uint8_t> sealed(kEncChunk);
    std::size_t pos = 0;
    std::uint64_t counter = 0;
    // The body runs at least once, so empty plaintext yields one empty final chunk.
    do {
        std::size_t take = std::min(kAgeChunkSize, plaintext.size() - pos);
        // When the length is a multiple of the chunk size, the last full chunk carries the flag
        // and no empty one follows, which is the form next_chunk demands.
        bool last = pos + take == plaintext.size();
        std::uint8_t nonce[12];
        stream_nonce(counter++, last, nonce);
        if (digest != nullptr) digest->update(plaintext.subspan(pos, take));
        if (!aead.seal(nonce, plaintext.subspan(pos, take), sealed.data()))
            return fail(VaultError::encrypt("cannot encrypt a payload chunk"));
        armor.write(ByteView(sealed.data(), take + kAgeTagSize));
        pos += take;
    } while (pos < plaintext.size());
    return armor.finish();
}

Result<std::string, VaultError> age_encrypt_to_recipients(ByteView plaintext, const std::vector<std::string>& recipients,
                                                          crypto::Sha256* digest) {
    std::vector<PublicKey> keys;
    std::unordered_set<std::string_view> seen;
    for (const auto& r : recipients) {
        // Duplicates are dropped by their text, giving one stanza per recipient. The set holds
        // views into the recipients argument, which outlives it.
        if (!seen.insert(r).second) continue;
        auto k = parse_age_recipient(r);
        // One unreadable recipient fails the whole call; it is not skipped, as the file would then
        // silently lack a reader.
        if (!k) return fail(VaultError::invalid_public_key());
        keys.push_back(*k);
    }
    if (keys.empty()) return fail(VaultError::encrypt("Missing recipients."));
    FileKey file_key;
    crypto::random_fill(file_key.data(), file_key.size());
    std::vector<AgeStanza> stanzas;
    for (const auto& k : keys) {
        auto st = wrap_x25519_stanza(file_key, k);
        if (!st) return fail(std::move(st).error());
        stanzas.push_back(std::move(st).value());
    }
    PreparedHeader header = prepare_age_header(file_key, stanzas);
    return age_stream_encrypt(header, plaintext, digest);
}

// Finds the size of the encrypted payload, tags included and nonce excluded, from the header's
// layout alone. It needs no key and does not check the MAC, so the result is an estimate to work
// with, not proof that the file decrypts.
std::optional<std::size_t> armored_payload_size(std::string_view armored) {
    auto input = AgeInput::armored_framed(armored);
    if (!input) return std::nullopt;
    // Only the first 256 KiB can hold the header.
    const std::size_t size = input->size();
    std::size_t limit = std::min<std::size_t>(size, 262144);
    std::string_view s = text_of(input->get(0, limit));
    if (!input->intact()) return std::nullopt;
    constexpr std::string_view start = "age-encryption.org/v1\n-> ";
    if (size <= 24 || s.substr(0, start.size()) != start) return std::nullopt;
    auto is_b64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    for (std::size_t p = s.find("\n--- "); p != std::string_view::npos && p < limit; p = s.find("\n--- ", p + 1)) {
        // 43 MAC characters and a line feed, all inside the searched range.
        if (p + 48 >= limit) break;
        bool ok = true;
        for (std::size_t i = p + 5; i < p + 48 && ok; ++i) ok = is_b64(s[i]);
        if (!ok || s[p + 48] != '\n') continue;
        // The header ends at p + 49, the nonce takes 16 bytes more, and even an empty payload has
        // a 16-byte tag, hence 81.
        if (size < p + 81) return std::nullopt;
        // With one X25519 stanza p is 119. A file of 100 plaintext bytes is then 300 bytes long,
        // and 300 - 119 - 65 gives 116: the plaintext and one tag.
        return size - p - 65;
    }
    return std::nullopt;
}

// ---- Decryption -------------------------------------------------------------

Result<SecretBytes, VaultError> decrypt_armored(std::string_view armored, std::span<const UnlockedIdentity> identities,
                                                crypto::Sha256* digest) {
    if (identities.empty()) return fail(VaultError::decrypt("no identity is unlocked"));
    // The armor is checked and decoded chunk by chunk as the payload is read,
    // in one pass, so only the plaintext and one chunk are ever held.
    auto input = AgeInput::armored_framed(armored);
    if (!input) return fail(VaultError::armor());
    // Bad armor anywhere is reported before any other failure, as when the
    // whole text is checked first; the full check runs only on failure.
    auto failed = [&](std::string text) {
        return armor_check(armored) ? VaultError::decrypt(std::move(text)) : VaultError::armor();
    };
    auto h = read_age_header(*input);
    if (!h) return fail(failed(h.error().text));
    // Refused before the identities are tried, so the error names the passphrase instead of saying
    // that no key matched.
    if (h->stanzas.size() == 1 && h->stanzas[0].type == "scrypt")
        return fail(failed("unexpected passphrase-encrypted payload"));
    auto reader = AgeReader::open(std::move(*input), identities);
    if (!reader) return fail(failed(reader.error().text));
    SecretBytes out;
    auto r = reader->read_all(out, digest);
    if (!r) return fail(failed(r.error().text));
    // Catches a range that failed to decode although nothing else complained. Partial plaintext in
    // out is dropped on this and the other failure paths.
    if (!reader->input_intact()) return fail(VaultError::armor());
    return out;
}

Result<SecretString, VaultError> decrypt_armored_text(std::string_view armored,
                                                      std::span<const UnlockedIdentity> identities) {
    auto bytes = decrypt_armored(armored, identities);
    if (!bytes) return fail(std::move(bytes).error());
    if (!is_valid_utf8(*bytes)) return fail(VaultError::decrypt("secret is not valid UTF-8"));
    return SecretString(text_of(*bytes));
}

Result<SecretString, VaultError> unwrap_passphrase_identity(std::string_view armored, std::string_view passphrase,
                                                            std::string_view expected_public_key) {
    // The armor is checked in full here, so the failures below can be reported without looking at
    // it again.
    auto input = AgeInput::armored(armored);
    if (!input) return fail(VaultError::armor());
    auto h = read_age_header(*input);
    if (!h) return fail(VaultError::decrypt(h.error().text));
    if (h->stanzas.size() != 1 || h->stanzas[0].type != "scrypt") return fail(VaultError::not_passphrase_wrapped());
    SecretString pass(passphrase);
    auto reader = AgeReader::open_with_passphrase(std::move(*input), pass.view(), kMaxScryptWorkFactor);
    if (!reader) {
        // The header holds just the one scrypt stanza, so NoMatch can only mean that its body did
        // not open under this passphrase.
        if (reader.error().kind == AgeFailure::Kind::NoMatch) return fail(VaultError::incorrect_passphrase());
        return fail(VaultError::decrypt(reader.error().text));
    }
    SecretBytes payload;
    auto r = reader->read_all(payload);
    if (!r) return fail(VaultError::decrypt(r.error().text));
    if (!is_valid_utf8(payload)) return fail(VaultError::invalid_identity());
    SecretString text(text_of(payload));
    // Ensures that the decrypted identity belongs to the expected public key before it is handed
    // out. Parsing trims white space around the key, but the text returned is the payload as it
    // was decrypted.
    auto m = check_identity_matches(text.view(), expected_public_key);
    if (!m) return fail(std::move(m).error());
    return text;
}

}  // namespace qvl::vault
