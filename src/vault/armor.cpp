/*
 * Turns a binary age file into armored text and back, 48 bytes to each full line of 64 characters.
 * On the way out, ArmorWriter carries an incomplete line from one write to the next, stages
 * finished lines and gives the text away in finish, which ends its use. On the way in, armor_frame
 * derives the binary length from the text's size and last line; armor_decode_range depends on that
 * check, because it finds lines by arithmetic alone.
 */
#include "vault/armor.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qvl::vault {

namespace {
constexpr std::size_t kLine = 64;
constexpr std::size_t kBytesPerLine = kLine / 4 * 3;

// 0 for the characters of a full body line (Base64 without padding), 1 otherwise.
constexpr std::array<unsigned char, 256> make_line_chars() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = 1;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = 0;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = 0;
    for (int c = '0'; c <= '9'; ++c) t[c] = 0;
    t['+'] = 0;
    t['/'] = 0;
    return t;
}
constexpr auto kLineChar = make_line_chars();

// 48 bytes make 64 characters and no break; 49 make 68 and one break. Only breaks between lines
// are counted, as the one before the footer is part of kArmorFooter.
std::size_t armored_size(std::size_t binary_size) {
    std::size_t b64 = base64_encoded_size(binary_size, true);
    std::size_t breaks = b64 == 0 ? 0 : (b64 - 1) / kLine;
    return kArmorHeader.size() + b64 + breaks + kArmorFooter.size();
}
}  // namespace

ArmorWriter::ArmorWriter(std::size_t binary_size) {
    out_.reserve(armored_size(binary_size));
    prefer_large_pages(out_.data(), out_.capacity());
    out_.append(kArmorHeader);
}

void ArmorWriter::flush() {
    out_.append(staged_, staged_len_);
    staged_len_ = 0;
}

void ArmorWriter::line(const std::uint8_t* p, std::size_t n) {
    if (staged_len_ + kLine + 1 > sizeof staged_) flush();
    // The line feed goes in front of a line, not behind it: the header ends with one and the
    // footer starts with one, so the first and last lines need no extra.
    if (!first_) staged_[staged_len_++] = '\n';
    first_ = false;
    base64_encode_public_to(ByteView(p, n), staged_ + staged_len_, true);
    staged_len_ += base64_encoded_size(n, true);
}

void ArmorWriter::write(ByteView data) {
    std::size_t i = 0;
    // Only full lines may be encoded before finish, since a short one would put padding in the
    // middle of the text. With 40 bytes carried and 20 arriving, 8 complete the line and the other
    // 12 become the new carry.
    if (carry_len_ > 0) {
        std::size_t take = std::min(kBytesPerLine - carry_len_, data.size());
        std::memcpy(carry_ + carry_len_, data.data(), take);
        carry_len_ += take;
        i = take;
        if (carry_len_ < kBytesPerLine) return;
        line(carry_, kBytesPerLine);
        carry_len_ = 0;
    }
    for (; i + kBytesPerLine <= data.size(); i += kBytesPerLine) line(data.data() + i, kBytesPerLine);
    carry_len_ = data.size() - i;
    if (carry_len_ > 0) std::memcpy(carry_, data.data() + i, carry_len_);
}

std::string ArmorWriter::finish() {
    if (carry_len_ > 0) line(carry_, carry_len_);
    carry_len_ = 0;
    flush();
    out_.append(kArmorFooter);
    return std::move(out_);
}

std::string armor_encode(ByteView binary) {
    ArmorWriter w(binary.size());
    w.write(binary);
    return w.finish();
}

std::optional<std::size_t> armor_frame(std::string_view text) {
    // The 1 demands a body of at least one character; with an empty body, body.size() - 1 below
    // would wrap around.
    if (text.size() < kArmorHeader.size() + 1 + kArmorFooter.size()) return std::nullopt;
    if (text.substr(0, kArmorHeader.size()) != kArmorHeader) return std::nullopt;
    if (text.substr(text.size() - kArmorFooter.size()) != kArmorFooter) return std::nullopt;
    std::string_view body = text.substr(kArmorHeader.size(), text.size() - kArmorHeader.size() - kArmorFooter.size());
    // Every line but the last holds 64 characters and a line feed; the last
    // holds 1 to 64 and is canonical padded Base64.
    const std::size_t full_lines = (body.size() - 1) / (kLine + 1);
    std::string_view last = body.substr(full_lines * (kLine + 1));
    // A body of 69 characters gives 68 / 65 = 1 full line and a last line of 4. A body of 65 gives
    // no full line and a last one of 65, which is refused here.
    if (last.size() > kLine) return std::nullopt;
    std::uint8_t tmp[kBytesPerLine + 3];
    auto n = base64_decode_public_to(last, tmp, true);
    secure_zero(tmp, sizeof tmp);
    if (!n) return std::nullopt;
    return full_lines * kBytesPerLine + *n;
}

std::optional<std::size_t> armor_check(std::string_view text) {
    auto size = armor_frame(text);
    if (!size) return std::nullopt;
    std::string_view body = text.substr(kArmorHeader.size(), text.size() - kArmorHeader.size() - kArmorFooter.size());
    // One pass over the full lines: 64 Base64 characters without padding,
    // then a line feed.
    const auto* b = reinterpret_cast<const unsigned char*>(body.data());
    for (std::size_t pos = 0; body.size() - pos > kLine; pos += kLine + 1) {
        if (b[pos + kLine] != '\n') return std::nullopt;
        unsigned char bad = 0;
        // Collecting the result for the whole line keeps this loop free of branches. '=' counts as
        // bad, so padding cannot pass in a full line.
        for (std::size_t i = 0; i < kLine; ++i) bad |= kLineChar[b[pos + i]];
        if (bad != 0) return std::nullopt;
    }
    return size;
}

// The text must have passed armor_frame, and offset + n must not exceed the size it gave, or the
// line arithmetic leaves the body. When the result is false, out may already hold bytes of earlier
// lines.
bool armor_decode_range(std::string_view framed, std::size_t offset, std::size_t n, std::uint8_t* out) {
    std::string_view body = framed.substr(kArmorHeader.size(), framed.size() - kArmorHeader.size() - kArmorFooter.size());
    std::uint8_t tmp[kBytesPerLine + 3];
    const std::size_t end = offset + n;
    bool ok = true;
    while (offset < end && ok) {
        const std::size_t line_no = offset / kBytesPerLine;
        const std::size_t line_start = line_no * (kLine + 1);
        const std::string_view line = body.substr(line_start, kLine);
        // The last line was checked with the frame.
        const bool last = line_start + kLine >= body.size();
        if (!last && body[line_start + kLine] != '\n') {
            ok = false;
            break;
        }
        const std::size_t in_line = offset - line_no * kBytesPerLine;
        if (!last && in_line == 0 && end - offset >= kBytesPerLine) {
            // A whole line straight into place.
            ok = base64_decode_public_to(line, out, false).has_value();
            out += kBytesPerLine;
            offset += kBytesPerLine;
            continue;
        }
        // Decode from the group that holds the first wanted byte.
        const std::size_t group = in_line / 3;
        auto got = base64_decode_public_to(line.substr(group * 4), tmp, last);
        ok = got.has_value();
        const std::size_t skip = in_line - group * 3;
        const std::size_t take = ok ? std::min(*got - skip, end - offset) : 0;
        std::memcpy(out, tmp + skip, take);
        out += take;
        offset += take;
    }
    secure_zero(tmp, sizeof tmp);
    return ok;
}

std::optional<SecretBytes> armor_decode(std::string_view text) {
    auto size = armor_frame(text);
    if (!size) return std::nullopt;
    SecretBytes out(*size);
    // The frame check is enough beforehand, because decoding the full range visits each line and
    // rejects a bad one.
    if (!armor_decode_range(text, 0, *size, out.data())) return std::nullopt;
    return out;
}

}  // namespace qvl::vault
