#include "text/secure_json.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error/error.hpp"
#include "platform/memory_reserve.hpp"
#include "text/json_read.hpp"
#include "text/release_tree.hpp"

namespace qvl {

namespace {

// The program's own reader: nlohmann's parser keeps a plain copy of every
// token it reads (its error-message buffer), which would leave key material
// in released memory. Strings go from the text straight into wiped buffers,
// each sized once: a string is measured, then decoded into its own block.
// What an object that repeats a key gives.
enum class Repeats { Refused, LastWins, Marked };

// Counts the bytes a string decodes to.
struct DecodedSize {
    std::size_t n = 0;
    void append(const char*, std::size_t k) { n += k; }
};

// Whether a key decodes to "id", without keeping it.
struct IdKey {
    char head[2] = {};
    std::size_t n = 0;
    void append(const char* p, std::size_t k) {
        for (std::size_t j = 0; j < k && n + j < 2; ++j) head[n + j] = p[j];
        n += k;
    }
    bool is_id() const { return n == 2 && head[0] == 'i' && head[1] == 'd'; }
};

// The limits of a bounded read. `check_on`: a text past the reader's own
// limits (nesting, a number beyond a double) is checked on as one past a
// bound is, not refused there.
struct Bounds {
    std::size_t values = SIZE_MAX;
    std::size_t number_chars = SIZE_MAX;
    bool check_on = false;
};

class SecureReader {
public:
    SecureReader(std::string_view text, Repeats repeats, Bounds bounds = {})
        : s_(text), repeats_(repeats), bounds_(bounds) {}

    // Whether the text is one JSON value with only white space around it.
    // Past a bound the value stops being built (`over()` says which) and
    // the rest is only checked, so a text of any shape builds at most the
    // bound's values.
    bool read(SecureJson& out) {
        if (!value(out, 0)) return false;
        skip_ws();
        return i_ == s_.size();
    }
    BoundedJson::Over over() const { return over_; }
    int depth() const { return depth_; }
    std::size_t held_bytes() const { return held_; }

    // The "id" member of the top-level object as far as it was read, as a
    // value of its own (the last one when it repeats); nothing when none
    // was read whole, or it is more than a number or a string.
    std::optional<SecureJson> id() const {
        if (!id_) return std::nullopt;
        SecureReader reader(s_.substr(id_->first, id_->second - id_->first), Repeats::LastWins,
                            Bounds{1, bounds_.number_chars});
        SecureJson v;
        if (!reader.read(v) || reader.over() != BoundedJson::Over::None) return std::nullopt;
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
    // A number's text is read from a copy on the stack up to this length.
    static constexpr std::size_t kShortNumber = 64;

    void stop_building(BoundedJson::Over why) {
        if (over_ == BoundedJson::Over::None) over_ = why;
        building_ = false;
    }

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
    // Checked and measured first, then decoded into a block of its size: a
    // text without escapes is copied whole. Once the value is no longer
    // built, only checked.
    bool string(WipedString& out) {
        if (!take('"')) return false;
        const std::size_t start = i_;
        DecodedSize size;
        if (json_text::read_string_body(s_, i_, size)) return false;
        if (!building_) return true;
        out.reserve(size.n);
        if (size.n == i_ - start - 1) {
            out.append(s_.data() + start, size.n);  // no escape: the text as it lies
        } else {
            std::size_t again = start;
            (void)json_text::read_string_body(s_, again, out);
        }
        held_ += out.capacity() + 1;
        return true;
    }
    // A key: built while the value is, else only looked at for "id".
    bool key(WipedString& out, bool& is_id) {
        if (building_) {
            if (!string(out)) return false;
            is_id = std::string_view(out.data(), out.size()) == "id";
            return true;
        }
        if (!take('"')) return false;
        IdKey probe;
        if (json_text::read_string_body(s_, i_, probe)) return false;
        is_id = probe.is_id();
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
        if (text.size() > bounds_.number_chars) stop_building(BoundedJson::Over::NumberLength);
        if (!building_) return true;
        // A number is never a secret here; an ordinary string is fine, and
        // the stack does for any number a bounded read takes.
        char small[kShortNumber + 1];
        std::string large;
        const char* c_text = small;
        if (text.size() <= kShortNumber) {
            std::memcpy(small, text.data(), text.size());
            small[text.size()] = '\0';
        } else {
            large.assign(text);
            c_text = large.c_str();
        }
        const bool integral = text.find_first_of(".eE") == std::string_view::npos;
        errno = 0;
        char* end = nullptr;
        if (integral && text.front() == '-') {
            const long long v = std::strtoll(c_text, &end, 10);
            if (errno == 0) {
                out = static_cast<std::int64_t>(v);
                return true;
            }
        } else if (integral) {
            const unsigned long long v = std::strtoull(c_text, &end, 10);
            if (errno == 0) {
                out = static_cast<std::uint64_t>(v);
                return true;
            }
        }
        errno = 0;
        const double d = std::strtod(c_text, &end);
        if (errno == ERANGE && std::isinf(d)) {
            // beyond a double, as nlohmann refuses
            if (!bounds_.check_on) return false;
            stop_building(BoundedJson::Over::NumberRange);
            return true;
        }
        out = d;
        return true;
    }
    bool value(SecureJson& out, int depth) {
        if (depth > kMaxDepth || (depth > kSafeDepth && !stack_has_room(kLevelRoom))) {
            if (!bounds_.check_on) return false;
            if (over_ == BoundedJson::Over::None) depth_ = depth - 1;
            stop_building(BoundedJson::Over::Depth);
            return nested();
        }
        if (building_ && ++values_ > bounds_.values) stop_building(BoundedJson::Over::Values);
        if (building_) held_ += kValueBytes;
        skip_ws();
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '"': {
                WipedString text;
                if (!string(text)) return false;
                if (building_) out = std::move(text);
                return true;
            }
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case 't': return literal_value(out, "true", true);
            case 'f': return literal_value(out, "false", false);
            case 'n': return literal_value(out, "null", nullptr);
            default: return number(out);
        }
    }
    template <class V>
    bool literal_value(SecureJson& out, std::string_view word, V v) {
        if (building_) out = v;
        return literal(word);
    }
    bool object(SecureJson& out, int depth) {
        ++i_;
        if (building_) out = SecureJson::object();
        if (take('}')) return true;
        SecureJson repeated;  // null until a key repeats
        const TreeRelease release_repeated(repeated);
        do {
            WipedString k;
            bool is_id = false;
            if (!key(k, is_id) || !take(':')) return false;
            const std::size_t at = i_;
            SecureJson v;
            const TreeRelease release_v(v);  // however this ends: a partial tree frees without allocating
            if (!value(v, depth + 1)) return false;
            // The last one counts, as below; a number that ends the text may
            // have been cut short (a line read in part), a string not.
            if (depth == 0 && is_id && (i_ < s_.size() || s_[i_ - 1] == '"')) id_.emplace(at, i_);
            if (!building_) continue;
            auto it = out.find(k);
            if (it == out.end()) {
                out.emplace(std::move(k), std::move(v));
                continue;
            }
            if (repeats_ == Repeats::Refused) return false;
            if (repeats_ == Repeats::Marked) {
                // Made first: nlohmann turns a null into an array before it
                // allocates one, and a failure there leaves a broken value.
                if (repeated.is_null()) repeated = SecureJson::array();
                repeated.push_back(k);
            }
            release_tree(*it);
            *it = std::move(v);  // the last one counts
        } while (take(','));
        if (!take('}')) return false;
        const std::string& mark = json_text::kDuplicateKeysMember;
        if (building_ && !repeated.is_null()) {
            // The slot first: a value moved from `repeated` would die
            // unreleased if the slot's own allocation failed.
            SecureJson& slot = out[WipedString(mark.data(), mark.size())];
            slot = std::move(repeated);
        }
        return true;
    }
    // A value past the depth read by recursion, only checked, with a bit a
    // level open (an object or not). Each level of a text that is JSON has
    // its own opening and closing bracket, so it opens no more levels than
    // the fewer of the two it holds past the first such value: a bit for two
    // bytes of the text at most, taken once for all such values of the text.
    bool nested() {
        std::vector<bool>& objects = deep_levels_;
        if (!deep_room_) {
            std::size_t openers = 0;
            std::size_t closers = 0;
            for (std::size_t j = i_; j < s_.size(); ++j) {
                openers += s_[j] == '[' || s_[j] == '{';
                closers += s_[j] == ']' || s_[j] == '}';
            }
            deep_room_ = std::min(openers, closers);
            objects.reserve(*deep_room_);
        }
        const std::size_t most = *deep_room_;
        objects.clear();
        SecureJson scalar;
        WipedString name;
        bool is_id = false;
        for (;;) {
            skip_ws();
            if (i_ >= s_.size()) return false;
            bool ended = true;  // a whole value was read
            if (s_[i_] == '[' || s_[i_] == '{') {
                const bool object = s_[i_++] == '{';
                if (!take(object ? '}' : ']')) {
                    if (objects.size() == most) return false;  // more opened than the text closes
                    objects.push_back(object);
                    if (object && !(key(name, is_id) && take(':'))) return false;
                    ended = false;
                }
            } else if (!value(scalar, 0)) {
                return false;
            }
            // Close what the value ended, up to the next member or element.
            while (ended) {
                if (objects.empty()) return true;
                if (take(',')) {
                    if (objects.back() && !(key(name, is_id) && take(':'))) return false;
                    ended = false;
                } else if (take(objects.back() ? '}' : ']')) {
                    objects.pop_back();
                } else {
                    return false;
                }
            }
        }
    }
    bool array(SecureJson& out, int depth) {
        ++i_;
        if (building_) out = SecureJson::array();
        if (take(']')) return true;
        do {
            SecureJson v;
            const TreeRelease release_v(v);
            if (!value(v, depth + 1)) return false;
            if (building_) out.push_back(std::move(v));
        } while (take(','));
        return take(']');
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Repeats repeats_;
    Bounds bounds_;
    bool building_ = true;
    BoundedJson::Over over_ = BoundedJson::Over::None;
    int depth_ = 0;  // Over::Depth: the levels read
    std::optional<std::size_t> deep_room_;  // the most levels nested() may open
    std::vector<bool> deep_levels_;          // the levels nested() holds open: an object or not
    std::size_t values_ = 0;
    std::size_t held_ = 0;
    std::optional<std::pair<std::size_t, std::size_t>> id_;  // where the top-level "id" member's value lies
};

}  // namespace

namespace {

// A text read whole, or nothing. The tree is built where the reserve does
// not serve (a shortage is this reading's failure, its tree freed without
// allocating), so building never drains what destructors need.
std::optional<SecureJson> read_whole(std::string_view text, Repeats repeats) {
    const platform::NoReserveWhileBuilding building;
    SecureJson v;
    const TreeRelease release_v(v);
    if (!SecureReader(text, repeats).read(v)) return std::nullopt;
    return std::optional<SecureJson>(std::move(v));
}

}  // namespace

std::optional<SecureJson> parse_strict_json(std::string_view text) { return read_whole(text, Repeats::Refused); }

std::optional<SecureJson> parse_lenient_json(std::string_view text) { return read_whole(text, Repeats::LastWins); }

std::optional<SecureJson> parse_marking_json(std::string_view text) { return read_whole(text, Repeats::Marked); }

BoundedJson parse_bounded_json(std::string_view text, std::size_t max_values, std::size_t max_number_chars) {
    // The reserve's ordinary part may serve it: its tree is bounded (about
    // 160 KiB over the text), freed without allocating, and the part kept
    // for unwinding stays.
    SecureReader reader(text, Repeats::LastWins, Bounds{max_values, max_number_chars, true});
    BoundedJson out;
    SecureJson v;
    const TreeRelease release_v(v);
    if (!reader.read(v)) return out;
    out.over = reader.over();
    out.depth = reader.depth();
    if (out.over != BoundedJson::Over::None) {
        out.id = reader.id();
        return out;
    }
    out.value = std::move(v);
    out.held_bytes = reader.held_bytes();
    return out;
}

std::optional<SecureJson> leading_json_id(std::string_view prefix, std::size_t max_number_chars) {
    // Unlike a tree, one value for the answer that tells a shortage: it may
    // take the reserve's ordinary part (the part kept for unwinding stays).
    SecureReader reader(prefix, Repeats::LastWins, Bounds{0, max_number_chars, true});
    SecureJson nothing;
    (void)reader.read(nothing);  // it ends where the part ends
    return reader.id();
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
