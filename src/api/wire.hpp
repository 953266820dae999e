#pragma once
// Reading the service's JSON records. A record is read from a JSON object by
// key (keys matched exactly; undeclared keys skipped) or from a JSON array of
// its values in declaration order. Failures are texts that callers put into
// their own messages ("Unexpected response from the server: {}", ...):
//   missing field `{}` / duplicate field `{}` / unknown field `{}`
//   invalid type: {found}, expected {what}
//   invalid value: {found}, expected {what}
//   invalid length {n}, expected {what}
//
// The helpers below throw WireError; a record's public reader catches it
// with read_wire() and hands back a Parsed<T>, so no WireError leaves it.
// Each record is read from one kind of value: ordinary values (`json`), or,
// for documents that may hold a secret, values of the program's own reader
// (`SecureJson`, strings in wiped memory). The helpers take either, with the
// same texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secure.hpp"
#include "text/json_read.hpp"
#include "text/secure_json.hpp"

namespace qvl::api {

using json = nlohmann::json;
using json_text::kDuplicateKeysMember;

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

// For documents whose failure texts are never shown (they may quote a
// secret of the document): the value, or nothing, with the text wiped.
template <class F>
auto read_quietly(F&& f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (WireError& e) {
        secure_zero(e.message.data(), e.message.capacity());
        return std::nullopt;
    }
}

// The failures. The value found is named as null, boolean `true`, integer
// `5`, floating point `1.5`, string "x", sequence or map.
[[noreturn]] void fail_invalid_type(const json& found, std::string_view expected);
[[noreturn]] void fail_invalid_type(const SecureJson& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const json& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const SecureJson& found, std::string_view expected);
[[noreturn]] void fail_invalid_length(std::size_t n, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view key);
[[noreturn]] void fail_duplicate_field(std::string_view key);
[[noreturn]] void fail_unknown_field(std::string_view key);
[[noreturn]] void fail_message(std::string message);

// Type checks that copy nothing: "a string" unless the value is one.
void expect_string(const json& v);
void expect_string(const SecureJson& v);

// Field values. Each refuses a value of another JSON type, null included.
std::string wire_string(const json& v);
std::string wire_string(const SecureJson& v);
// Straight from the wiped string into a wiped one.
SecretString wire_secret_string(const SecureJson& v);
bool wire_bool(const json& v);
bool wire_bool(const SecureJson& v);
std::uint64_t wire_u64(const json& v);  // JSON integers only, 0 to 2^64-1
std::uint64_t wire_u64(const SecureJson& v);
std::uint32_t wire_u32(const json& v);
std::uint32_t wire_u32(const SecureJson& v);
std::int64_t wire_i64(const json& v);
std::int64_t wire_i64(const SecureJson& v);
std::vector<std::string> wire_string_list(const json& v);  // "a sequence" of strings
std::vector<std::string> wire_string_list(const SecureJson& v);
// Optional text: null and absence are the same.
std::optional<std::string> wire_opt_string(const json& v);
std::optional<std::string> wire_opt_string(const SecureJson& v);

// A list whose elements are read by `elem`: "a sequence" unless an array
// (of either kind of value).
template <class T, class J, class F>
std::vector<T> wire_list(const J& v, F&& elem) {
    if (!v.is_array()) fail_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(elem(e));
    return out;
}

struct WireRecord {
    std::string_view name;  // "AccessRequest": named as "struct AccessRequest"
    bool allow_array = true;
    // Refuse a declared key that the document gave twice (needs a document
    // parsed with duplicate marking: parse_marking_duplicates, parse_marking_json).
    bool refuse_duplicates = false;
    // Refuse a key the record does not declare.
    bool refuse_unknown = false;
    // Leading array elements that are not fields (the tag of a variant):
    // skipped, and not counted in the array's length.
    std::size_t tag_elements = 0;
};

// One declared field of record R: its key, whether the document must have
// it, and the plain function that reads its value into the record.
template <class R, class J>
struct BasicField {
    std::string_view key;
    bool required;
    void (*read)(R&, const J&);
    // Whether the array form must reach this field; defaults to `required`.
    std::optional<bool> required_in_array = std::nullopt;
};
template <class R>
using Field = BasicField<R, json>;
template <class R>
using SecureField = BasicField<R, SecureJson>;

namespace detail {

// Whether the object's duplicate-key member names `key`.
bool marked_repeated(const json& object, std::string_view key);
bool marked_repeated(const SecureJson& object, std::string_view key);
[[noreturn]] void fail_array_short(std::size_t n, std::string_view record, std::size_t count);

// The walk shared by both kinds of value; only the value's string type differs.
template <class R, class J>
R read_fields(const J& v, const WireRecord& rec, std::initializer_list<BasicField<R, J>> fields) {
    R out{};
    const std::size_t count = fields.size();
    if (v.is_object()) {
        if (rec.refuse_duplicates) {
            for (const auto& f : fields)
                if (marked_repeated(v, f.key)) fail_duplicate_field(f.key);
        }
        std::vector<bool> seen(count, false);
        // Keys in byte order, each once.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string_view key = it.key();
            std::size_t i = 0;
            for (const auto& f : fields) {
                if (f.key == key) break;
                ++i;
            }
            if (i == count) {
                if (rec.refuse_unknown && key != kDuplicateKeysMember) fail_unknown_field(key);
                continue;
            }
            fields.begin()[i].read(out, it.value());
            seen[i] = true;
        }
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (f.required && !seen[i]) fail_missing_field(f.key);
            ++i;
        }
        return out;
    }
    if (v.is_array() && rec.allow_array) {
        const std::size_t skip = std::min(rec.tag_elements, v.size());
        const std::size_t n = v.size() - skip;
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (i < n)
                f.read(out, v[skip + i]);
            else if (f.required_in_array.value_or(f.required))
                fail_array_short(n, rec.name, count);
            ++i;
        }
        if (n > count) fail_invalid_length(n, "fewer elements in array");
        return out;
    }
    fail_invalid_type(v, "struct " + std::string(rec.name));
}

}  // namespace detail

// Reads one record R (value-initialised first): calls each field's reader
// for the value found (object members in key order, array elements in
// order), then reports the first required key missing in declaration order.
// Optional fields not found keep their initial value.
template <class R>
R read_record(const json& v, const WireRecord& rec, std::initializer_list<Field<R>> fields) {
    return detail::read_fields<R, json>(v, rec, fields);
}
template <class R>
R read_record(const SecureJson& v, const WireRecord& rec, std::initializer_list<SecureField<R>> fields) {
    return detail::read_fields<R, SecureJson>(v, rec, fields);
}

// Overwrites every string value of a parsed value (spare capacity included)
// before it is released. It cannot reach the copies nlohmann's parser made on
// the way (its token buffer, strings that moved): answers that carry secrets
// are parsed into a SecureJson instead (parse_secure_answer).
void wipe_json_strings(json& v) noexcept;

// JSON text as nlohmann reads it (repeated keys: the last one counts), and
// with `mark_duplicate_keys` as parse_marking_duplicates; a discarded value
// when the text is not JSON. A shortage of memory throws std::bad_alloc, and
// nothing of the partial tree allocates on the way out.
json parse_json_text(std::string_view text, bool mark_duplicate_keys = false);

// Parses JSON text like parse_answer, and gives every object that repeated a
// key one extra member (under kDuplicateKeysMember, a NUL-led name no reader
// declares) listing those keys; the last value of a repeated key is kept.
// Returns a discarded value when the text is not JSON.
json parse_marking_duplicates(std::string_view text);

}  // namespace qvl::api
