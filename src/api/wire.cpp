#include "api/wire.hpp"

#include <limits>

#include "text/json_read.hpp"

namespace qvl::api {

const std::string kDuplicateKeysMember = std::string("\0duplicate-keys", 15);

namespace {

template <class S>
std::string plain(const S& s) {
    return std::string(s.data(), s.size());
}

// The text of a string value, whichever string type the value keeps.
template <class J>
std::string plain_text(const J& v) {
    return plain(v.template get_ref<const typename J::string_t&>());
}

}  // namespace

template <class J>
std::string describe_value(const J& v) {
    switch (v.type()) {
        case J::value_t::null: return "null";
        case J::value_t::boolean: return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
        case J::value_t::number_integer:
        case J::value_t::number_unsigned: return "integer `" + plain(v.dump()) + "`";
        case J::value_t::number_float: return "floating point `" + plain(v.dump()) + "`";
        case J::value_t::string:
            return "string " + plain(v.dump(-1, ' ', false, J::error_handler_t::replace));
        case J::value_t::array: return "sequence";
        case J::value_t::object: return "map";
        default: return "value";
    }
}

void fail_message(std::string message) { throw WireError{std::move(message)}; }

template <class J>
void fail_invalid_type(const J& found, std::string_view expected) {
    fail_message("invalid type: " + describe_value(found) + ", expected " + std::string(expected));
}

template <class J>
void fail_invalid_value(const J& found, std::string_view expected) {
    fail_message("invalid value: " + describe_value(found) + ", expected " + std::string(expected));
}

void fail_invalid_length(std::size_t n, std::string_view expected) {
    fail_message("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void fail_missing_field(std::string_view key) { fail_message("missing field `" + std::string(key) + "`"); }

void fail_duplicate_field(std::string_view key) { fail_message("duplicate field `" + std::string(key) + "`"); }

template <class J>
std::string wire_string(const J& v) {
    if (!v.is_string()) fail_invalid_type(v, "a string");
    return plain_text(v);
}

template <class J>
SecretString wire_secret_string(const J& v) {
    if (!v.is_string()) fail_invalid_type(v, "a string");
    const auto& s = v.template get_ref<const typename J::string_t&>();
    return SecretString(std::string_view(s.data(), s.size()));
}

template <class J>
std::optional<std::string> wire_opt_string(const J& v) {
    if (v.is_null()) return std::nullopt;
    return wire_string(v);
}

template <class J>
bool wire_bool(const J& v) {
    if (!v.is_boolean()) fail_invalid_type(v, "a boolean");
    return v.template get<bool>();
}

template <class J>
std::uint64_t wire_u64(const J& v) {
    if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
    if (v.is_number_integer()) fail_invalid_value(v, "u64");  // negative
    fail_invalid_type(v, "u64");
}

template <class J>
std::uint32_t wire_u32(const J& v) {
    if (v.is_number_unsigned()) {
        auto u = v.template get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max()) fail_invalid_value(v, "u32");
        return static_cast<std::uint32_t>(u);
    }
    if (v.is_number_integer()) fail_invalid_value(v, "u32");
    fail_invalid_type(v, "u32");
}

template <class J>
std::int64_t wire_i64(const J& v) {
    if (v.is_number_unsigned()) {
        auto u = v.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail_invalid_value(v, "i64");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<std::int64_t>();
    fail_invalid_type(v, "i64");
}

template <class J>
std::vector<std::string> wire_string_list(const J& v) {
    return wire_list<std::string>(v, [](const J& e) { return wire_string(e); });
}

template <class J>
void read_record(const J& v, const WireRecord& rec,
                 std::initializer_list<BasicWireField<std::type_identity_t<J>>> fields) {
    const std::size_t count = fields.size();
    if (v.is_object()) {
        if (rec.refuse_duplicates) {
            auto dup = v.find(std::string_view(kDuplicateKeysMember));
            if (dup != v.end() && dup->is_array()) {
                for (const auto& f : fields)
                    for (const auto& k : *dup)
                        if (k.is_string() && plain_text(k) == f.key) fail_duplicate_field(f.key);
            }
        }
        std::vector<bool> seen(count, false);
        // Keys in byte order, each once; undeclared keys are skipped.
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::size_t i = 0;
            for (const auto& f : fields) {
                if (f.key == std::string_view(it.key())) {
                    f.read(it.value());
                    seen[i] = true;
                    break;
                }
                ++i;
            }
        }
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (f.required && !seen[i]) fail_missing_field(f.key);
            ++i;
        }
        return;
    }
    if (v.is_array() && rec.allow_array) {
        const std::size_t n = v.size();
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (i < n) {
                f.read(v[i]);
            } else if (f.required_in_array.value_or(f.required)) {
                fail_invalid_length(n, "struct " + std::string(rec.name) + " with " + std::to_string(count) +
                                           (count == 1 ? " element" : " elements"));
            }
            ++i;
        }
        if (n > count) fail_invalid_length(n, "fewer elements in array");
        return;
    }
    fail_invalid_type(v, "struct " + std::string(rec.name));
}

#define QVL_WIRE_READERS(J)                                                                               \
    template std::string describe_value<J>(const J&);                                                     \
    template void fail_invalid_type<J>(const J&, std::string_view);                                       \
    template void fail_invalid_value<J>(const J&, std::string_view);                                      \
    template std::string wire_string<J>(const J&);                                                        \
    template SecretString wire_secret_string<J>(const J&);                                                \
    template std::optional<std::string> wire_opt_string<J>(const J&);                                     \
    template bool wire_bool<J>(const J&);                                                                 \
    template std::uint64_t wire_u64<J>(const J&);                                                         \
    template std::uint32_t wire_u32<J>(const J&);                                                         \
    template std::int64_t wire_i64<J>(const J&);                                                          \
    template std::vector<std::string> wire_string_list<J>(const J&);                                      \
    template void read_record<J>(const J&, const WireRecord&, std::initializer_list<BasicWireField<J>>);
QVL_WIRE_READERS(json)
QVL_WIRE_READERS(SecureJson)
#undef QVL_WIRE_READERS

void wipe_json_strings(json& v) noexcept {
    if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        secure_zero(s.data(), s.capacity());
        s.clear();
    } else if (v.is_array() || v.is_object()) {
        for (auto& e : v) wipe_json_strings(e);
    }
}

json parse_marking_duplicates(std::string_view text) {
    json_text::RepeatedKeys<json> keys;
    auto cb = [&](int, json::parse_event_t ev, json& parsed) -> bool {
        std::vector<std::string> repeated = keys.on_event(ev, parsed);
        if (!repeated.empty() && parsed.is_object()) parsed[kDuplicateKeysMember] = std::move(repeated);
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), cb, false);
    } catch (const json::exception&) {
        return json(json::value_t::discarded);
    }
}

}  // namespace qvl::api
