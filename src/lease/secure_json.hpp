#pragma once
// JSON values for documents that hold key material, read by the program's
// own reader (nlohmann's parser keeps an unwiped copy of each token): every
// string lives in wiped memory, and the strict reader refuses an object that
// repeats a key.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "fsx/fsx.hpp"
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

// The member of an object, or null when absent.
const SecureJson* member(const SecureJson& object, std::string_view key);
// The value with its strings in ordinary memory, for readers of values that
// hold no secret (take secrets out first).
nlohmann::json to_plain_json(const SecureJson& v);
// Takes a string member out of an object: its text, wiped on release, with
// an empty string left in its place. Nothing when the member is absent or
// not a string.
std::optional<SecretString> take_secret_member(SecureJson& object, std::string_view key);
// A string value as ordinary text.
std::string text_of(const SecureJson& string_value);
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

// A state file read whole and parsed strictly: nothing when it is missing,
// the corrupt error when it is larger than `limit` or not one strict JSON
// value; file-layer errors pass through. The bytes read are wiped.
std::optional<SecureJson> read_strict_json_file(const fsx::FileRef& file, std::uint64_t limit, CliError (*corrupt)());

// A record file of format version 1, read strictly and handed to `parse`:
// nothing when it is missing, the corrupt error when it is not one strict JSON
// value or `parse` finds it misshapen, the unsupported error for any other
// version.
template <class Parse>
auto read_record_file(const fsx::FileRef& file, std::uint64_t limit, Parse parse, CliError (*corrupt)(),
                      CliError (*unsupported)()) -> std::optional<decltype(parse(std::declval<const SecureJson&>()))> {
    std::optional<SecureJson> doc = read_strict_json_file(file, limit, corrupt);
    if (!doc) return std::nullopt;
    decltype(parse(*doc)) record;
    try {
        record = parse(*doc);
    } catch (const JsonShapeError&) {
        throw corrupt();
    }
    if (record.version != 1) throw unsupported();
    return record;
}

// Any JSON object in a regular file of at most `limit` bytes (links and
// directories are not looked into); nothing on every failure.
std::optional<SecureJson> read_lenient_json_object(const fsx::FileRef& file, std::uint64_t limit);

}  // namespace qvl
