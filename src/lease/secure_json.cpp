/*
 * Turns JSON text and state files into values whose strings sit in wiping memory, and reads typed
 * fields out of them. There are two paths: the strict one refuses repeated keys and reports damage
 * through the caller's error, while the lenient one answers nothing for a document it cannot use.
 * The field readers build on `member`, and those for strict records throw `JsonShapeError`, which
 * `read_record_file` turns into the corrupt error.
 */
#include "lease/secure_json.hpp"

#include <new>

#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "text/json_read.hpp"

namespace qvl {

std::optional<SecureJson> parse_strict_json(std::string_view text) {
    json_text::RepeatedKeys<SecureJson> keys;
    bool repeated = false;
    // The callback keeps each value and just notes a repeat, so the verdict falls after the whole
    // text is parsed. `{"a":1,"a":2}` is refused here, while the lenient parser yields 2 for `a`.
    SecureJson::parser_callback_t cb = [&](int, SecureJson::parse_event_t ev, SecureJson& parsed) {
        if (!keys.on_event(ev, parsed).empty()) repeated = true;
        return true;
    };
    try {
        SecureJson v = SecureJson::parse(text.begin(), text.end(), cb, true, false);
        if (repeated || v.is_discarded()) return std::nullopt;
        return v;
    } catch (const SecureJson::exception&) {
        return std::nullopt;
    }
}

std::optional<SecureJson> parse_lenient_json(std::string_view text) {
    // With exceptions off, a syntax error comes back as a discarded value.
    SecureJson v = SecureJson::parse(text.begin(), text.end(), nullptr, false, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

SecretString render_pretty(const SecureOrderedJson& value) {
    try {
        WipedString text = value.dump(2);
        return SecretString(std::string_view(text.data(), text.size()));
    } catch (const SecureOrderedJson::exception& e) {
        throw CliError::from_json_error(e.what());
    }
}

// The pointer borrows from `object` and is good while that member stays in place. A value that is
// not an object has no members, so it gives null too.
const SecureJson* member(const SecureJson& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The value must be a string, or `get_ref` throws. The result is ordinary memory, so key material
// goes through `optional_secret` instead.
std::string text_of(const SecureJson& string_value) {
    const auto& s = string_value.get_ref<const WipedString&>();
    return std::string(s.data(), s.size());
}

std::optional<std::string> string_member(const SecureJson& object, std::string_view key) {
    const SecureJson* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return text_of(*v);
}

std::uint32_t required_u32(const SecureJson& object, std::string_view key) {
    const SecureJson* v = member(object, key);
    // The type test comes first because `get` would convert other numbers: -1 and 1.0 are refused.
    // 4294967295 passes and 4294967296 does not, so the cast below loses nothing.
    if (v == nullptr || !v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFull) throw JsonShapeError{};
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

std::string required_text(const SecureJson& object, std::string_view key) {
    auto s = string_member(object, key);
    if (!s) throw JsonShapeError{};
    return std::move(*s);
}

std::optional<std::string> optional_text(const SecureJson& object, std::string_view key) {
    const SecureJson* v = member(object, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw JsonShapeError{};
    return text_of(*v);
}

std::optional<SecretString> optional_secret(const SecureJson& object, std::string_view key) {
    const SecureJson* v = member(object, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw JsonShapeError{};
    // Copied straight from the wiped string, without passing through an ordinary `std::string` as
    // `text_of` would.
    const auto& s = v->get_ref<const WipedString&>();
    return SecretString(std::string_view(s.data(), s.size()));
}

bool optional_flag(const SecureJson& object, std::string_view key) {
    const SecureJson* v = member(object, key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) throw JsonShapeError{};
    return v->get<bool>();
}

namespace {
std::string_view view_of(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

std::optional<SecureJson> read_strict_json_file(const fsx::FileRef& file, std::uint64_t limit, CliError (*corrupt)()) {
    fsx::StateRead read = fsx::read_state_file(file, limit);
    // Tested before the missing case, so an oversized file is reported as corrupt and not as
    // absent.
    if (read.oversized) throw corrupt();
    if (!read.bytes) return std::nullopt;
    std::optional<SecureJson> doc;
    try {
        doc = parse_strict_json(view_of(*read.bytes));
    } catch (const std::bad_alloc&) {
        // A deep or wide document within the size limit: damaged all the same.
    }
    if (!doc) throw corrupt();
    return doc;
}

std::optional<SecureJson> read_lenient_json_object(const fsx::FileRef& file, std::uint64_t limit) {
    std::optional<SecretBytes> bytes;
    try {
        fsx::StateRead read = fsx::read_state_file(file, limit);
        if (!read.bytes) return std::nullopt;
        bytes = std::move(read.bytes);
    } catch (const CliError&) {
        return std::nullopt;
    }
    std::optional<SecureJson> doc;
    try {
        doc = parse_lenient_json(view_of(*bytes));
    } catch (const SecureJson::exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // Valid JSON of another kind, such as `[1]`, counts as nothing, so callers can look up members
    // at once.
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

}  // namespace qvl
