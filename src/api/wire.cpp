/*
 * Reads typed C++ values out of parsed JSON and builds JSON trees from text. Templates hold the
 * checks once, and the overloads for json and SecureJson forward to them. A value of the wrong
 * kind or range goes through describe into a text, which fail_message throws as a WireError.
 * TreeBuilder takes sax_parse's events and, when marking, lists an object's repeated keys in an
 * extra member. names_key reads that list back for read_fields, so refusing duplicates depends on
 * the document having been parsed with marking.
 */
#include "api/wire.hpp"

#include <limits>

#include "platform/memory_reserve.hpp"
#include "text/release_tree.hpp"

namespace qvl::api {

namespace {

// The helpers are the same for both kinds of value; only the string type of
// the value differs. Failure texts are put together in wiped memory, since a
// text may quote a string of a document that holds a secret.

template <class J>
std::string_view text_view(const J& string_value) {
    // The view borrows the value's own bytes, so it must not outlive the value. Callers check for
    // a string first, since get_ref throws nlohmann's type_error otherwise, which read_wire does
    // not catch.
    const auto& s = string_value.template get_ref<const typename J::string_t&>();
    return {s.data(), s.size()};
}

template <class J>
void describe(SecretString& out, const J& v) {
    switch (v.type()) {
        case J::value_t::null: out += "null"; return;
        case J::value_t::boolean: out += v.template get<bool>() ? "boolean `true`" : "boolean `false`"; return;
        case J::value_t::number_integer:
        case J::value_t::number_unsigned:
            out += "integer `";
            out += v.dump();
            out += "`";
            return;
        case J::value_t::number_float:
            out += "floating point `";
            out += v.dump();
            out += "`";
            return;
        case J::value_t::string: {
            out += "string ";
            // Quoted and escaped as JSON. With the replace handler, invalid UTF-8 becomes U+FFFD,
            // where the default handler would throw in the middle of reporting another failure.
            const auto quoted = v.dump(-1, ' ', false, J::error_handler_t::replace);
            out += std::string_view(quoted.data(), quoted.size());
            return;
        }
        case J::value_t::array: out += "sequence"; return;
        case J::value_t::object: out += "map"; return;
        // Binary and discarded values end here.
        default: out += "value"; return;
    }
}

[[noreturn]] void fail_text(const SecretString& text) { fail_message(std::string(text.view())); }

// For the integer 5 where text was wanted: "invalid type: integer `5`, expected a string".
template <class J>
[[noreturn]] void fail_found(std::string_view what, const J& found, std::string_view expected) {
    SecretString text(what);
    describe(text, found);
    text += ", expected ";
    text += expected;
    fail_text(text);
}

template <class J>
std::string string_of(const J& v) {
    expect_string(v);
    return std::string(text_view(v));
}

// Absence needs no case here: read_fields does not call the reader of a key it did not find, so
// the field keeps its initial value.
template <class J>
std::optional<std::string> opt_string_of(const J& v) {
    if (v.is_null()) return std::nullopt;
    return string_of(v);
}

template <class J>
bool bool_of(const J& v) {
    if (!v.is_boolean()) fail_invalid_type(v, "a boolean");
    return v.template get<bool>();
}

// The unsigned test must come first, since is_number_integer is true for unsigned values too.
// nlohmann's parser stores -1 as signed, giving an invalid value, while 1.0 is a float and gives
// an invalid type.
template <class J>
std::uint64_t u64_of(const J& v) {
    if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
    if (v.is_number_integer()) fail_invalid_value(v, "u64");  // negative
    fail_invalid_type(v, "u64");
}

template <class J>
std::uint32_t u32_of(const J& v) {
    if (v.is_number_unsigned()) {
        // Read at full width before the range check: a direct get of 4294967296 as 32 bits would
        // quietly yield 0.
        auto u = v.template get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max()) fail_invalid_value(v, "u32");
        return static_cast<std::uint32_t>(u);
    }
    if (v.is_number_integer()) fail_invalid_value(v, "u32");
    fail_invalid_type(v, "u32");
}

// Positive numbers from the parser arrive as unsigned, so the upper bound is checked there.
// 9223372036854775808 fits 64 unsigned bits but is one above the signed maximum, and is refused
// instead of turning negative.
template <class J>
std::int64_t i64_of(const J& v) {
    if (v.is_number_unsigned()) {
        auto u = v.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail_invalid_value(v, "i64");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<std::int64_t>();
    fail_invalid_type(v, "i64");
}

// False both when no key was repeated and when the document was parsed without marking; the two
// cannot be told apart here.
template <class J>
bool names_key(const J& object, std::string_view key) {
    auto dup = object.find(std::string_view(kDuplicateKeysMember));
    if (dup == object.end() || !dup->is_array()) return false;
    for (const auto& k : *dup)
        if (k.is_string() && text_view(k) == key) return true;
    return false;
}

}  // namespace

// WireError has no base class, so a handler for std::exception does not catch it; read_wire and
// read_quietly do.
void fail_message(std::string message) { throw WireError{std::move(message)}; }

void fail_invalid_type(const json& found, std::string_view expected) {
    fail_found("invalid type: ", found, expected);
}
void fail_invalid_type(const SecureJson& found, std::string_view expected) {
    fail_found("invalid type: ", found, expected);
}

void fail_invalid_value(const json& found, std::string_view expected) {
    fail_found("invalid value: ", found, expected);
}
void fail_invalid_value(const SecureJson& found, std::string_view expected) {
    fail_found("invalid value: ", found, expected);
}

void fail_invalid_length(std::size_t n, std::string_view expected) {
    fail_message("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void fail_missing_field(std::string_view key) { fail_message("missing field `" + std::string(key) + "`"); }

void fail_duplicate_field(std::string_view key) { fail_message("duplicate field `" + std::string(key) + "`"); }

// The key comes from the document itself, unlike the declared keys read_fields passes to the two
// failures above, so this text is built in wiped memory.
void fail_unknown_field(std::string_view key) {
    SecretString text("unknown field `");
    text += key;
    text += "`";
    fail_text(text);
}

void expect_string(const json& v) {
    if (!v.is_string()) fail_invalid_type(v, "a string");
}
void expect_string(const SecureJson& v) {
    if (!v.is_string()) fail_invalid_type(v, "a string");
}

std::string wire_string(const json& v) { return string_of(v); }
std::string wire_string(const SecureJson& v) { return string_of(v); }

SecretString wire_secret_string(const SecureJson& v) {
    expect_string(v);
    return SecretString(text_view(v));
}

std::optional<std::string> wire_opt_string(const json& v) { return opt_string_of(v); }
std::optional<std::string> wire_opt_string(const SecureJson& v) { return opt_string_of(v); }

bool wire_bool(const json& v) { return bool_of(v); }
bool wire_bool(const SecureJson& v) { return bool_of(v); }

std::uint64_t wire_u64(const json& v) { return u64_of(v); }
std::uint64_t wire_u64(const SecureJson& v) { return u64_of(v); }

std::uint32_t wire_u32(const json& v) { return u32_of(v); }
std::uint32_t wire_u32(const SecureJson& v) { return u32_of(v); }

std::int64_t wire_i64(const json& v) { return i64_of(v); }
std::int64_t wire_i64(const SecureJson& v) { return i64_of(v); }

// The first element that is not a string throws, so no partial list is returned.
std::vector<std::string> wire_string_list(const json& v) {
    return wire_list<std::string>(v, [](const json& e) { return wire_string(e); });
}
std::vector<std::string> wire_string_list(const SecureJson& v) {
    return wire_list<std::string>(v, [](const SecureJson& e) { return wire_string(e); });
}

namespace detail {

bool marked_repeated(const json& object, std::string_view key) { return names_key(object, key); }
bool marked_repeated(const SecureJson& object, std::string_view key) { return names_key(object, key); }

// n leaves out tag elements, while count includes optional fields: one value for a three-field
// record R reads "invalid length 1, expected struct R with 3 elements".
void fail_array_short(std::size_t n, std::string_view record, std::size_t count) {
    fail_invalid_length(n, "struct " + std::string(record) + " with " + std::to_string(count) +
                               (count == 1 ? " element" : " elements"));
}

}  // namespace detail

void wipe_json_strings(json& v) noexcept {
    if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        // The capacity, not the size, is overwritten, so bytes left from a longer earlier text go
        // too. This must precede clear(), which only resets the length.
        secure_zero(s.data(), s.capacity());
        s.clear();
    } else if (v.is_array() || v.is_object()) {
        // Iterating an object visits its values; member names are left as they are.
        for (auto& e : v) wipe_json_strings(e);
    }
}

namespace {

// nlohmann's own tree building frees a partial tree while std::bad_alloc
// unwinds, and an overwritten value of a repeated key, each freeing
// allocating a stack. This one builds in place into a tree its caller
// releases, and empties a value before overwriting it, so no tree it builds
// dies allocating. Repeated keys: the last one counts, and with `mark` each
// such object gets the kDuplicateKeysMember list.
class TreeBuilder {
public:
    TreeBuilder(json& root, bool mark) : root_(root), mark_(mark) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::object()); }
    // Makes or empties the member's slot and leaves element_ on it for the value event that
    // follows. In {"a":1,"a":2} the second "a" finds the slot, is noted when marking, releases the
    // 1 and leaves null for the 2.
    bool key(std::string& k) {
        Open& o = open_.back();
        auto& members = o.value->get_ref<json::object_t&>();
        auto it = members.find(k);
        if (it == members.end()) {
            it = members.emplace(std::move(k), nullptr).first;
        } else {
            // Noted once per repetition, so a key given three times is listed twice.
            if (mark_) o.repeated.push_back(k);
            release_tree(it->second);
            it->second = nullptr;
        }
        element_ = &it->second;
        return true;
    }
    bool end_object() {
        Open& o = open_.back();
        if (!o.repeated.empty()) {
            json list = json::array();
            const TreeRelease release_list(list);
            auto& items = list.get_ref<json::array_t&>();
            items.reserve(o.repeated.size());
            for (std::string& k : o.repeated) items.emplace_back(std::move(k));
            // The slot first: a parameter moved from `list` would die unreleased
            // if the slot's own allocation failed.
            json& slot = (*o.value)[kDuplicateKeysMember];
            slot = std::move(list);
        }
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    // Returning false makes sax_parse return false instead of throwing; parse_json_text turns that
    // into a discarded value.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // A container still being filled. The pointer stays valid although arrays reallocate as they
    // grow: nothing is appended to a parent until its open child has been closed and popped.
    struct Open {
        json* value;
        std::vector<std::string> repeated;
    };

    // The slot for the next value: the root when nothing is open, the member key() just prepared,
    // or a new null element at the array's end.
    json* place() {
        if (open_.empty()) return &root_;
        json& parent = *open_.back().value;
        if (parent.is_object()) return element_;
        auto& items = parent.get_ref<json::array_t&>();
        items.emplace_back();
        return &items.back();
    }
    template <class V>
    bool put(V&& v) {
        *place() = std::forward<V>(v);
        return true;
    }
    bool open(json&& container) {
        // The slot is taken before the push, while the parent is still innermost; afterwards
        // place() would look inside the new container.
        json* at = place();
        *at = std::move(container);
        open_.push_back(Open{at, {}});  // failing, it leaves an empty container in the tree
        return true;
    }

    json& root_;
    bool mark_;
    // Meaningful only between a key and its value. Closing a nested object leaves it stale, but
    // the outer object's next key sets it again before it is used.
    json* element_ = nullptr;
    std::vector<Open> open_;
};

}  // namespace

json parse_json_text(std::string_view text, bool mark_duplicate_keys) {
    // Built where the reserve does not serve: a shortage fails this parse,
    // whose tree then frees without allocating.
    const platform::NoReserveWhileBuilding building;
    json root;
    // Declared after root so that it is destroyed first, while root still exists and the reserve
    // is still held off by building.
    const TreeRelease release_root(root);
    TreeBuilder builder(root, mark_duplicate_keys);
    // Text after the first complete value also fails, as does empty text. The partial tree is
    // released on return.
    if (!json::sax_parse(text.begin(), text.end(), &builder)) return json(json::value_t::discarded);
    // The move leaves root null, so release_root has nothing of the returned tree to free.
    return json(std::move(root));
}

json parse_marking_duplicates(std::string_view text) { return parse_json_text(text, true); }

}  // namespace qvl::api
