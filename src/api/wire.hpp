#pragma once
// Reading the service's JSON records. A record is read from a JSON object by
// key (keys matched exactly; undeclared keys skipped) or from a JSON array of
// its values in declaration order. Failures are texts that callers put into
// their own messages ("Unexpected response from the server: {}", ...):
//   missing field `{}` / duplicate field `{}`
//   invalid type: {found}, expected {what}
//   invalid value: {found}, expected {what}
//   invalid length {n}, expected {what}
//
// The helpers below throw WireError; a record's public reader catches it
// with read_wire() and hands back a Parsed<T>, so no WireError leaves it.
// They read ordinary values (`json`) and, for answers that carry secrets,
// values of the program's own reader (`SecureJson`, strings in wiped memory),
// with the same texts.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secure.hpp"
#include "text/secure_json.hpp"

namespace qvl::api {

using json = nlohmann::json;

struct WireError {
    std::string message;
};

// A reader's outcome: the record, or the text of its first failure.
template <class T>
class Parsed {
public:
    Parsed(T v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
    static Parsed failure(std::string message) {
        Parsed p;
        p.error_ = std::move(message);
        return p;
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T take() { return std::move(*value_); }
    const std::string& error() const { return error_; }

private:
    Parsed() = default;
    std::optional<T> value_;
    std::string error_;
};

template <class F>
auto read_wire(F&& f) -> Parsed<decltype(f())> {
    try {
        return Parsed<decltype(f())>(f());
    } catch (WireError& e) {
        return Parsed<decltype(f())>::failure(std::move(e.message));
    }
}

// The value found, as failure texts name it: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
template <class J>
std::string describe_value(const J& v);

template <class J>
[[noreturn]] void fail_invalid_type(const J& found, std::string_view expected);
template <class J>
[[noreturn]] void fail_invalid_value(const J& found, std::string_view expected);
[[noreturn]] void fail_invalid_length(std::size_t n, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view key);
[[noreturn]] void fail_duplicate_field(std::string_view key);
[[noreturn]] void fail_message(std::string message);

// Field values. Each refuses a value of another JSON type, null included.
template <class J>
std::string wire_string(const J& v);
template <class J>
SecretString wire_secret_string(const J& v);
template <class J>
bool wire_bool(const J& v);
template <class J>
std::uint64_t wire_u64(const J& v);  // JSON integers only, 0 to 2^64-1
template <class J>
std::uint32_t wire_u32(const J& v);
template <class J>
std::int64_t wire_i64(const J& v);
template <class J>
std::vector<std::string> wire_string_list(const J& v);  // "a sequence" of strings
// Optional text: null and absence are the same.
template <class J>
std::optional<std::string> wire_opt_string(const J& v);

template <class J>
struct BasicWireField {
    std::string_view key;
    bool required;
    std::function<void(const J&)> read;
    // Whether the array form must reach this field; defaults to `required`.
    std::optional<bool> required_in_array = std::nullopt;
};
using WireField = BasicWireField<json>;

struct WireRecord {
    std::string_view name;  // "AccessRequest": named as "struct AccessRequest"
    bool allow_array = true;
    // Refuse a declared key that the answer gave twice (needs an answer parsed
    // with parse_marking_duplicates).
    bool refuse_duplicates = false;
};

// Reads one record: calls each field's reader for the value found, then
// reports the first required key missing in declaration order. Optional
// fields not found keep whatever the caller initialised them to.
template <class J>
void read_record(const J& v, const WireRecord& rec,
                 std::initializer_list<BasicWireField<std::type_identity_t<J>>> fields);

// A list whose elements are read by `elem`: "a sequence" unless an array.
template <class T, class J, class F>
std::vector<T> wire_list(const J& v, F&& elem) {
    if (!v.is_array()) fail_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(elem(e));
    return out;
}

// Overwrites every string value of a parsed value (spare capacity included)
// before it is released. It cannot reach the copies nlohmann's parser made on
// the way (its token buffer, strings that moved): answers that carry secrets
// are parsed into a SecureJson instead (parse_secure_answer).
void wipe_json_strings(json& v) noexcept;

// Parses JSON text like parse_answer, and gives every object that repeated a
// key one extra member (under kDuplicateKeysMember, a NUL-led name no reader
// declares) listing those keys; the last value of a repeated key is kept.
// Returns a discarded value when the text is not JSON.
json parse_marking_duplicates(std::string_view text);
extern const std::string kDuplicateKeysMember;

}  // namespace qvl::api
