#pragma once
// JSON values for documents that hold key material (lease and keyring lease
// files, the service's answers that carry the sign-in token, wrapped
// identities or a lease share, relay envelopes, MCP lines), read by the
// program's own reader: nlohmann's parser
// keeps an unwiped copy of each token it reads, this one copies strings from
// the text straight into wiped memory (the values' own storage is wiped on
// release too). The strict reader also refuses an object that repeats a key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "platform/secure.hpp"

namespace qvl {

using WipedString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
using SecureJson = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t, double,
                                        ZeroingAllocator>;
using SecureOrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool, std::int64_t,
                                               std::uint64_t, double, ZeroingAllocator>;

// One JSON value, with only white space around it and no repeated key in any
// object; nothing otherwise. All three readers give nothing for nesting
// deeper than 256 levels, or than the calling thread's stack holds.
std::optional<SecureJson> parse_strict_json(std::string_view text);
// Any JSON value (repeated keys: the last wins); nothing when not JSON.
std::optional<SecureJson> parse_lenient_json(std::string_view text);
// As parse_lenient_json, and an object that repeated a key gets one extra
// member, under json_text::kDuplicateKeysMember, listing those keys.
std::optional<SecureJson> parse_marking_json(std::string_view text);

// A line from outside read as parse_lenient_json, for a reader whose input's
// size does not bound the memory its tree takes (a value costs far more held
// than the byte or two it takes to write): past `max_values` values, or at a
// number written with more than `max_number_chars` characters, the tree stops
// being built and the rest of the text is only checked, so at most that many
// values are ever built, however the text is shaped, and no number's text is
// copied whole. A number beyond a double and nesting past the reader's depth
// stop the tree the same way (the deeper levels are checked without
// recursion, a bit held per level open), so such a text, JSON all the same,
// is told from one that is not.
struct BoundedJson {
    std::optional<SecureJson> value;  // nothing: not JSON, or over a bound
    // Why a text that is JSON was not built.
    enum class Over { None, Values, NumberLength, NumberRange, Depth };
    Over over = Over::None;
    // Over::Depth: the levels the reader went down to before it stopped
    // (256, or fewer where the thread's stack holds fewer).
    int depth = 0;
    // The memory the value holds (its nodes and texts), an upper estimate.
    std::size_t held_bytes = 0;
    // Over a bound: the "id" member of the top-level object, when it is a
    // number or a string (read as a value of its own).
    std::optional<SecureJson> id;
};
BoundedJson parse_bounded_json(std::string_view text, std::size_t max_values,
                               std::size_t max_number_chars = SIZE_MAX);
// The "id" member of the top-level object that `prefix` begins, for a text
// known only in part (a line past its length limit): the one read last,
// when the text up to it is JSON (nesting and numbers past the reader's
// limits included) and it is a number or a string; nothing is built but
// that value.
std::optional<SecureJson> leading_json_id(std::string_view prefix, std::size_t max_number_chars = SIZE_MAX);

// Pretty form (two-space indent, no final line feed) in a wiped buffer.
// A writer failure (a text that is not UTF-8) is "Invalid JSON: {}".
SecretString render_pretty(const SecureOrderedJson& value);

// The member of an object, or null when absent.
const SecureJson* member(const SecureJson& object, std::string_view key);
// The value with its strings in ordinary memory, which is not wiped on
// release: for values that hold no secret, or whose holder wipes the strings
// itself once done.
nlohmann::json to_plain_json(const SecureJson& v);
// A string value as ordinary text.
std::string text_of(const SecureJson& string_value);
// A string value's text where it lies (no copy), valid while the value lives.
std::string_view view_of(const SecureJson& string_value);
// The member when it is a string.
std::optional<std::string> string_member(const SecureJson& object, std::string_view key);

// Field readers of strict records; a missing required member or a value of
// the wrong type throws JsonShapeError.
struct JsonShapeError {};
std::uint32_t required_u32(const SecureJson& object, std::string_view key);
std::string required_text(const SecureJson& object, std::string_view key);
// Absent and null are nothing.
std::optional<std::string> optional_text(const SecureJson& object, std::string_view key);
std::optional<SecretString> optional_secret(const SecureJson& object, std::string_view key);
// Absent is false; null is refused.
bool optional_flag(const SecureJson& object, std::string_view key);

}  // namespace qvl
