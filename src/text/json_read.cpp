/*
 * Provides the low-level steps of the hand-written JSON readers: decoding a string piece by piece
 * and stepping over a number. Both move the caller's index i through the text and report faults as
 * values with a position, without throwing for malformed input. next_string_piece is meant to be
 * called repeatedly until it sets end, as read_string_body does.
 */
#include "text/json_read.hpp"

#include "text/output.hpp"

namespace qvl::json_text {

// The length counts the leading NUL plus 14 characters. Without it the constructor would stop at
// the NUL and give an empty string.
const std::string kDuplicateKeysMember = std::string("\0duplicate-keys", 15);

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape at s[i].
std::optional<StringError> read_hex4(std::string_view s, std::size_t& i, char32_t& v) {
    // A truncated escape leaves i at the first digit position, whereas a bad digit is reported
    // with i just past it.
    if (i + 4 > s.size()) return StringError{StringFault::TruncatedEscape, i};
    v = 0;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(s[i++]);
        if (h < 0) return StringError{StringFault::BadEscape, i};
        v = (v << 4) | static_cast<char32_t>(h);
    }
    return std::nullopt;
}

}  // namespace

std::optional<StringError> next_string_piece(std::string_view s, std::size_t& i, StringPiece& piece) {
    piece.end = false;
    if (i >= s.size()) return StringError{StringFault::Unterminated, i};
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken for
    // control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
        ++i;
        piece.end = true;
        return std::nullopt;
    }
    if (c < 0x20) return StringError{StringFault::ControlCharacter, i};
    if (c != '\\') {
        // A run of plain bytes, which must be UTF-8.
        std::size_t start = i;
        while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
        piece.text = s.substr(start, i - start);
        // Each run is checked alone, so a multi-byte character cannot be split by an escape. The
        // fault points at the start of the run, not at the bad byte.
        if (!utf8::valid(piece.text)) return StringError{StringFault::InvalidUtf8, start};
        return std::nullopt;
    }
    ++i;
    if (i >= s.size()) return StringError{StringFault::Unterminated, i};
    // One character: the escape's UTF-8 goes into the piece's own bytes.
    struct Bytes {
        // Gives utf8::append a push_back target; the four bytes of the piece are enough for any
        // code point.
        StringPiece& piece;
        std::size_t n = 0;
        void push_back(char b) { piece.bytes[n++] = b; }
    } out{piece};
    switch (s[i++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            char32_t cp = 0;
            if (auto e = read_hex4(s, i, cp)) return e;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return StringError{StringFault::LoneTrailing, i};
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (s.substr(i, 2) != "\\u") return StringError{StringFault::MissingLowHalf, i};
                i += 2;
                char32_t lo = 0;
                if (auto e = read_hex4(s, i, lo)) return e;
                if (lo < 0xDC00 || lo > 0xDFFF) return StringError{StringFault::LoneLeading, i};
                // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8::append(out, cp);
            break;
        }
        default: return StringError{StringFault::BadEscape, i};
    }
    // This view points into the piece itself, so it must be used before the next call overwrites
    // the bytes.
    piece.text = std::string_view(piece.bytes, out.n);
    return std::nullopt;
}

std::optional<NumberError> skip_number(std::string_view s, std::size_t& i) {
    auto digits = [&] {
        std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero ends the integer part: for "01" the index stops after the 0 and the caller
    // must deal with the 1.
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        // The flag is true only here, as for "-" alone; "1." fails below with false and position
        // 2.
        return NumberError{true, i};
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return NumberError{false, i};
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return NumberError{false, i};
    }
    return std::nullopt;
}

}  // namespace qvl::json_text
