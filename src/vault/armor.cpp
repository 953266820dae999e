#include "vault/armor.hpp"

#include <algorithm>
#include <cstring>

namespace qvl::vault {

namespace {
constexpr std::size_t kLine = 64;

bool is_body_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '\n';
}
}  // namespace

std::string armor_encode(ByteView binary) {
    constexpr std::size_t kBytesPerLine = kLine / 4 * 3;
    std::size_t b64 = base64_encoded_size(binary.size(), true);
    std::size_t breaks = b64 == 0 ? 0 : (b64 - 1) / kLine;
    std::string out(kArmorHeader.size() + b64 + breaks + kArmorFooter.size(), '\0');
    char* o = out.data();
    std::memcpy(o, kArmorHeader.data(), kArmorHeader.size());
    o += kArmorHeader.size();
    for (std::size_t i = 0; i < binary.size(); i += kBytesPerLine) {
        if (i != 0) *o++ = '\n';
        ByteView piece = binary.subspan(i, std::min(kBytesPerLine, binary.size() - i));
        base64_encode_to(piece, o, true);
        o += base64_encoded_size(piece.size(), true);
    }
    std::memcpy(o, kArmorFooter.data(), kArmorFooter.size());
    return out;
}

std::optional<SecretBytes> armor_decode(std::string_view text) {
    if (text.size() < kArmorHeader.size() + 1 + kArmorFooter.size()) return std::nullopt;
    if (text.substr(0, kArmorHeader.size()) != kArmorHeader) return std::nullopt;
    if (text.substr(text.size() - kArmorFooter.size()) != kArmorFooter) return std::nullopt;
    std::string_view body = text.substr(kArmorHeader.size(), text.size() - kArmorHeader.size() - kArmorFooter.size());

    for (unsigned char c : body)
        if (!is_body_char(c)) return std::nullopt;

    // Every line but the last holds exactly 64 characters, the last 1 to 64.
    std::size_t pos = 0;
    while (true) {
        std::size_t nl = body.find('\n', pos);
        std::size_t len = (nl == std::string_view::npos ? body.size() : nl) - pos;
        if (nl == std::string_view::npos) {
            if (len < 1 || len > kLine) return std::nullopt;
            break;
        }
        if (len != kLine) return std::nullopt;
        pos = nl + 1;
    }

    // Full lines hold no padding, so each decodes on its own; only the last
    // line may end with "=".
    SecretBytes out(body.size() / 4 * 3 + 3);
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < body.size(); i += kLine + 1) {
        std::string_view line = body.substr(i, kLine);
        bool last = i + kLine >= body.size();
        auto n = base64_decode_to(line, o, last);
        if (!n) return std::nullopt;
        o += *n;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}  // namespace qvl::vault
