#pragma once
// Pieces shared by the program's JSON readers: the string decoder of the
// hand-written readers (config.json, answers that carry secrets) and the
// parser-callback helper that finds repeated keys.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secure.hpp"

namespace qvl::json_text {

enum class StringFault {
    Unterminated,       // the text ends inside the string
    ControlCharacter,   // an unescaped byte below 0x20
    BadEscape,          // an unknown escape or a non-hex digit in \uXXXX
    TruncatedEscape,    // fewer than four characters left for \uXXXX
    LoneTrailing,       // \uDC00..\uDFFF first
    MissingLowHalf,     // \uD800..\uDBFF not followed by "\u"
    LoneLeading,        // \uD800..\uDBFF followed by anything but \uDC00..\uDFFF
    InvalidUtf8,        // a run of plain bytes that is not UTF-8
};

struct StringError {
    StringFault fault;
    std::size_t pos;  // where the reader stood when it gave up
};

// One piece of a JSON string body at s[i]: a run of plain bytes (checked to
// be UTF-8, viewed where it lies) or one escape (its UTF-8 in `bytes`), or
// the closing quote (`end`). On success i is past the piece.
struct StringPiece {
    std::string_view text;
    char bytes[4];
    bool end;
};
std::optional<StringError> next_string_piece(std::string_view s, std::size_t& i, StringPiece& piece);

// Decodes the JSON string whose opening quote is just before s[i] into `out`
// (a wiped buffer: the strings may be secrets; or anything else with
// append(const char*, size_t), such as a counter of the decoded size). On
// success i is past the closing quote; on failure the error says why and
// where.
template <class Out>
std::optional<StringError> read_string_body(std::string_view s, std::size_t& i, Out& out) {
    StringPiece piece{};
    std::optional<StringError> fault;
    for (;;) {
        fault = next_string_piece(s, i, piece);
        if (fault || piece.end) break;
        out.append(piece.text.data(), piece.text.size());
    }
    secure_zero(piece.bytes, sizeof piece.bytes);  // an escaped character of the text
    return fault;
}

// Steps over the JSON number at s[i]. On failure the error says where the
// reader gave up and whether no number started there at all.
struct NumberError {
    bool no_digits;   // nothing at s[i] (after a '-') starts a number
    std::size_t pos;  // a fraction or exponent without digits ends here
};
std::optional<NumberError> skip_number(std::string_view s, std::size_t& i);

// The member under which the marking readers list the keys an object
// repeated: a NUL-led name that no record declares.
extern const std::string kDuplicateKeysMember;

// Follows the events of an nlohmann parser callback and names, at the end of
// each object, the keys that object repeated. Keys are held in the JSON
// type's own string type, so a wiped one stays wiped.
template <class Json>
class RepeatedKeys {
public:
    using String = typename Json::string_t;
    using Event = typename Json::parse_event_t;

    // The repeated keys of the object that `ev` ends; empty for any other event.
    std::vector<String> on_event(Event ev, const Json& parsed) {
        switch (ev) {
            case Event::object_start:
                open_.emplace_back();
                break;
            case Event::key:
                if (!open_.empty()) {
                    const auto& key = parsed.template get_ref<const String&>();
                    if (!open_.back().seen.insert(key).second) open_.back().repeated.push_back(key);
                }
                break;
            case Event::object_end:
                if (!open_.empty()) {
                    std::vector<String> repeated = std::move(open_.back().repeated);
                    open_.pop_back();
                    return repeated;
                }
                break;
            default:
                break;
        }
        return {};
    }

private:
    struct Open {
        std::set<String, std::less<>> seen;
        std::vector<String> repeated;
    };
    std::vector<Open> open_;  // one per object being read
};

}  // namespace qvl::json_text
