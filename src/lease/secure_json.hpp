#pragma once
// JSON values for files that hold key material: every string (the parser's
// own token buffer included) lives in wiped memory, and the strict reader
// refuses an object that repeats a key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secure.hpp"

namespace qvl {

using WipedString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
using SecureJson = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t, double,
                                        ZeroingAllocator>;
using SecureOrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool, std::int64_t,
                                               std::uint64_t, double, ZeroingAllocator>;

// One JSON value, with only white space around it and no repeated key in any
// object; nothing otherwise.
std::optional<SecureJson> parse_strict_json(std::string_view text);
// Any JSON value (repeated keys: the last wins); nothing when not JSON.
std::optional<SecureJson> parse_lenient_json(std::string_view text);

// Pretty form (two-space indent, no final line feed) in a wiped buffer.
// A writer failure (a text that is not UTF-8) is "Invalid JSON: {}".
SecretString render_pretty(const SecureOrderedJson& value);

// Member readers for a strict record: each throws nothing and reports a
// wrong type through `ok`.
const SecureJson* member(const SecureJson& object, std::string_view key);

}  // namespace qvl
