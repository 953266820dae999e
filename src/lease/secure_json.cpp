#include "lease/secure_json.hpp"

#include <set>

#include "error/error.hpp"

namespace qvl {

std::optional<SecureJson> parse_strict_json(std::string_view text) {
    std::vector<std::set<WipedString, std::less<>>> keys;
    bool repeated = false;
    SecureJson::parser_callback_t cb = [&](int, SecureJson::parse_event_t ev, SecureJson& parsed) {
        using E = SecureJson::parse_event_t;
        if (ev == E::object_start) {
            keys.emplace_back();
        } else if (ev == E::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (ev == E::key && !keys.empty()) {
            if (!keys.back().insert(parsed.get_ref<const WipedString&>()).second) repeated = true;
        }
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

const SecureJson* member(const SecureJson& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace qvl
