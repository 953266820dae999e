#include "text/secure_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>

#include "error/error.hpp"
#include "text/json_read.hpp"

namespace qvl {

namespace {

// The program's own reader: nlohmann's parser keeps a plain copy of every
// token it reads (its error-message buffer), which would leave key material
// in released memory. Strings go from the text straight into wiped buffers.
// What an object that repeats a key gives.
enum class Repeats { Refused, LastWins, Marked };

class SecureReader {
public:
    SecureReader(std::string_view text, Repeats repeats, std::size_t max_values = SIZE_MAX)
        : s_(text), repeats_(repeats), max_values_(max_values) {}

    bool too_many() const { return values_ > max_values_; }
    std::size_t held_bytes() const { return held_; }

    std::optional<SecureJson> document() {
        SecureJson v;
        if (!value(v, 0)) return std::nullopt;
        skip_ws();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // Nesting costs stack (a few hundred bytes a level): past kSafeDepth a
    // level is read only while the thread's stack has kLevelRoom free below
    // it, so a small stack (ulimit -s) refuses deep input instead of
    // overflowing. Past kMaxDepth nothing is read.
    static constexpr int kSafeDepth = 16;
    static constexpr int kMaxDepth = 256;
    static constexpr std::size_t kLevelRoom = std::size_t(8) << 10;
    // What a value costs held, over its text: the node in its parent (an
    // object's map node with its key, or an array slot with the vector's
    // spare room) and the allocator's rounding of each block.
    static constexpr std::size_t kValueBytes = 160;

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool take(char c) {
        skip_ws();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool string(WipedString& out) {
        if (!take('"')) return false;
        SecretString text;
        if (json_text::read_string_body(s_, i_, text)) return false;
        out.assign(text.data(), text.size());
        held_ += out.capacity() + 1;
        return true;
    }
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    bool number(SecureJson& out) {
        const std::size_t start = i_;
        if (json_text::skip_number(s_, i_)) return false;
        const std::string_view text = s_.substr(start, i_ - start);
        // A number is never a secret here; an ordinary string is fine.
        const std::string copy(text);
        const bool integral = text.find_first_of(".eE") == std::string_view::npos;
        errno = 0;
        char* end = nullptr;
        if (integral && text.front() == '-') {
            const long long v = std::strtoll(copy.c_str(), &end, 10);
            if (errno == 0) {
                out = static_cast<std::int64_t>(v);
                return true;
            }
        } else if (integral) {
            const unsigned long long v = std::strtoull(copy.c_str(), &end, 10);
            if (errno == 0) {
                out = static_cast<std::uint64_t>(v);
                return true;
            }
        }
        errno = 0;
        const double d = std::strtod(copy.c_str(), &end);
        if (errno == ERANGE && std::isinf(d)) return false;  // beyond a double, as nlohmann refuses
        out = d;
        return true;
    }
    bool value(SecureJson& out, int depth) {
        if (depth > kMaxDepth || (depth > kSafeDepth && !stack_has_room(kLevelRoom))) return false;
        if (++values_ > max_values_) return false;
        held_ += kValueBytes;
        skip_ws();
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '"': {
                WipedString text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            default: return number(out);
        }
    }
    bool object(SecureJson& out, int depth) {
        ++i_;
        out = SecureJson::object();
        if (take('}')) return true;
        SecureJson repeated;  // null until a key repeats
        do {
            WipedString key;
            if (!string(key) || !take(':')) return false;
            SecureJson v;
            if (!value(v, depth + 1)) return false;
            auto it = out.find(key);
            if (it == out.end()) {
                out.emplace(std::move(key), std::move(v));
                continue;
            }
            if (repeats_ == Repeats::Refused) return false;
            if (repeats_ == Repeats::Marked) repeated.push_back(key);
            *it = std::move(v);  // the last one counts
        } while (take(','));
        if (!take('}')) return false;
        const std::string& mark = json_text::kDuplicateKeysMember;
        if (!repeated.is_null()) out[WipedString(mark.data(), mark.size())] = std::move(repeated);
        return true;
    }
    bool array(SecureJson& out, int depth) {
        ++i_;
        out = SecureJson::array();
        if (take(']')) return true;
        do {
            SecureJson v;
            if (!value(v, depth + 1)) return false;
            out.push_back(std::move(v));
        } while (take(','));
        return take(']');
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Repeats repeats_;
    std::size_t max_values_;
    std::size_t values_ = 0;
    std::size_t held_ = 0;
};

}  // namespace

std::optional<SecureJson> parse_strict_json(std::string_view text) {
    return SecureReader(text, Repeats::Refused).document();
}

std::optional<SecureJson> parse_lenient_json(std::string_view text) {
    return SecureReader(text, Repeats::LastWins).document();
}

std::optional<SecureJson> parse_marking_json(std::string_view text) {
    return SecureReader(text, Repeats::Marked).document();
}

BoundedJson parse_bounded_json(std::string_view text, std::size_t max_values) {
    SecureReader reader(text, Repeats::LastWins, max_values);
    BoundedJson out;
    out.value = reader.document();
    out.too_many = reader.too_many();
    if (out.too_many) out.value.reset();
    out.held_bytes = out.value ? reader.held_bytes() : 0;
    return out;
}

SecretString render_pretty(const SecureOrderedJson& value) {
    try {
        WipedString text = value.dump(2);
        return SecretString(std::string_view(text.data(), text.size()));
    } catch (const SecureOrderedJson::exception& e) {
        throw CliError::from_json_error(e.what());
    }
}

const SecureJson* member(const SecureJson& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

nlohmann::json to_plain_json(const SecureJson& v) {
    switch (v.type()) {
        case SecureJson::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = v.begin(); it != v.end(); ++it)
                out[std::string(it.key().data(), it.key().size())] = to_plain_json(it.value());
            return out;
        }
        case SecureJson::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& e : v) out.push_back(to_plain_json(e));
            return out;
        }
        case SecureJson::value_t::string: return text_of(v);
        case SecureJson::value_t::boolean: return v.get<bool>();
        case SecureJson::value_t::number_integer: return v.get<std::int64_t>();
        case SecureJson::value_t::number_unsigned: return v.get<std::uint64_t>();
        case SecureJson::value_t::number_float: return v.get<double>();
        default: return nullptr;
    }
}

std::string text_of(const SecureJson& string_value) {
    const auto& s = string_value.get_ref<const WipedString&>();
    return std::string(s.data(), s.size());
}

std::string_view view_of(const SecureJson& string_value) {
    const auto& s = string_value.get_ref<const WipedString&>();
    return {s.data(), s.size()};
}

std::optional<std::string> string_member(const SecureJson& object, std::string_view key) {
    const SecureJson* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return text_of(*v);
}

std::uint32_t required_u32(const SecureJson& object, std::string_view key) {
    const SecureJson* v = member(object, key);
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
    const auto& s = v->get_ref<const WipedString&>();
    return SecretString(std::string_view(s.data(), s.size()));
}

bool optional_flag(const SecureJson& object, std::string_view key) {
    const SecureJson* v = member(object, key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) throw JsonShapeError{};
    return v->get<bool>();
}

}  // namespace qvl
