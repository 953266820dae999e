/*
 * Loads and saves config.json, which holds the profiles and their tokens. Loading parses the bytes
 * with a strict reader into a RawConfig, then lowers the profile names and unseals the tokens into
 * a Config. Saving seals the tokens, renders the JSON and writes it. A token that cannot be
 * unsealed keeps its sealed text, so a load followed by a save carries it through unchanged.
 */
#include "config/config.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "text/output.hpp"
#include "config/token_seal.hpp"
#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "text/json_read.hpp"

namespace qvl {

namespace fs = std::filesystem;

namespace {

// Far above any real config.json: profiles are a few hundred bytes each.
constexpr std::uint64_t kConfigFileLimit = 16 * 1024 * 1024;

// A fault of config.json, described with its position.
struct ConfigFault {
    // Carries no file name; load_config adds that when it turns the fault into a CliError.
    std::string text;
};

// A strict reader of config.json straight from its bytes: repeated keys,
// missing keys, wrong types and trailing text are faults, each described
// with its line and column. String values are kept in wiped buffers.
class Reader {
public:
    // Keeps a view, not a copy, so the text must outlive the reader. load_config frees the bytes
    // after parsing for this reason.
    explicit Reader(std::string_view s) : s_(s) {}

    [[noreturn]] void fail_at(std::size_t pos, const std::string& what) const {
        std::size_t line = 1, line_start = 0;
        std::size_t end = std::min(pos, s_.size());
        for (std::size_t k = 0; k < end; ++k) {
            if (s_[k] == '\n') { ++line; line_start = k + 1; }
        }
        // At the end of the text there is no character to point at, so the column is that of the
        // last one: five bytes on a single line give 5, not 6.
        std::size_t col = pos < s_.size() ? pos - line_start + 1 : end - line_start;
        throw ConfigFault{what + " at line " + std::to_string(line) + " column " + std::to_string(col)};
    }
    [[noreturn]] void fail(const std::string& what) const { fail_at(i_, what); }

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool at_end() const { return i_ >= s_.size(); }
    // Next significant character, 0 at the end.
    char peek() {
        // Skipping moves the cursor, so afterwards i_ stands on the returned character, and a
        // second peek() changes nothing.
        ws();
        return at_end() ? '\0' : s_[i_];
    }
    std::size_t pos() const { return i_; }

    // What the value at the cursor is, for type faults.
    std::string describe() {
        // Words are judged by their first letter, which is enough for a message about a value that
        // is being refused anyway.
        switch (peek()) {
            case '\0': fail("EOF while parsing a value");
            case '"': return "string";
            case '{': return "map";
            case '[': return "sequence";
            case 't': return "boolean `true`";
            case 'f': return "boolean `false`";
            case 'n': return "null";
            default: {
                std::size_t save = i_;
                std::string num = number();
                // The cursor goes back, so that describing a number does not consume it.
                i_ = save;
                // A point or an exponent makes it floating point, so 1e5 is one although its value
                // is whole.
                bool integer = num.find_first_of(".eE") == std::string::npos;
                return (integer ? "integer `" : "floating point `") + num + "`";
            }
        }
    }
    [[noreturn]] void type_fault(const std::string& expected) {
        // The comma operator runs peek() first, so the position is taken after white space, and
        // before describe() reads ahead.
        std::size_t at = (peek(), i_);
        fail_at(at, "invalid type: " + describe() + ", expected " + expected);
    }

    void expect(char c) {
        if (peek() != c) {
            if (at_end()) fail("EOF while parsing an object");
            fail(std::string("expected `") + c + "`");
        }
        ++i_;
    }

    bool literal(std::string_view word) {
        // A word cut short by the end of the text fails too, because substr returns just what is
        // left. Characters after the word are not looked at: `truex` passes here and fails at the
        // x when the caller wants a comma or bracket.
        if (s_.substr(i_, word.size()) != word) fail("expected value");
        i_ += word.size();
        return true;
    }

    // Consumes the word if it is there and otherwise leaves the value for the caller to read.
    bool null_next() {
        if (peek() != 'n') return false;
        literal("null");
        return true;
    }

    // The text of a JSON number at the cursor, validated.
    std::string number() {
        // skip_number moves i_ itself, so the start is kept for the returned text and for the
        // fault of a number without digits.
        std::size_t start = i_;
        if (auto e = json_text::skip_number(s_, i_)) {
            if (e->no_digits) fail_at(start, "expected value");
            fail_at(e->pos, "invalid number");
        }
        return std::string(s_.substr(start, i_ - start));
    }

    std::uint32_t u32() {
        char c = peek();
        // Sorts out other types first, so a string gets a type fault, while a number that does not
        // fit gets a value fault below.
        if (c != '-' && (c < '0' || c > '9')) type_fault("u32");
        std::size_t start = i_;
        std::string num = number();
        if (num.find_first_of(".eE") != std::string::npos) fail_at(start, "invalid type: floating point `" + num + "`, expected u32");
        // The length test stands before stoull, which would throw on a very long run of digits.
        // 4294967295 passes, 4294967296 fails the comparison, and eleven digits are refused
        // without conversion. A minus sign is refused even for -0.
        if (num[0] == '-' || num.size() > 10 || std::stoull(num) > 0xFFFFFFFFull) {
            fail_at(start, "invalid value: integer `" + num + "`, expected u32");
        }
        return static_cast<std::uint32_t>(std::stoul(num));
    }

    SecretString string() {
        if (peek() != '"') type_fault("a string");
        // The body reader expects the cursor just after the opening quote.
        ++i_;
        SecretString out;
        if (auto e = json_text::read_string_body(s_, i_, out)) fail_at(e->pos, string_fault_text(e->fault));
        return out;
    }

    // Copies the text out of the wiped buffer into an ordinary string, so it suits names and ids;
    // the token is read with string() instead.
    std::string plain_string() {
        SecretString s = string();
        return std::string(s.view());
    }

    // Values under unknown keys are still parsed in full, so broken JSON there is a fault like
    // anywhere else.
    void skip_value(int depth = 0) {
        // Bounds the recursion, so deeply nested input cannot exhaust the stack. The outermost
        // value has depth 0, and a value at depth 129 is refused.
        if (depth > 128) fail("recursion limit exceeded");
        char c = peek();
        switch (c) {
            case '\0': fail("EOF while parsing a value");
            case '"': (void)string(); return;
            case 't': literal("true"); return;
            case 'f': literal("false"); return;
            case 'n': literal("null"); return;
            case '[': {
                ++i_;
                // The empty list is settled before the loop, so inside it a `]` straight after a
                // comma can be reported as a trailing comma.
                if (peek() == ']') { ++i_; return; }
                for (;;) {
                    skip_value(depth + 1);
                    char n = peek();
                    if (n == ',') { ++i_; if (peek() == ']') fail("trailing comma"); continue; }
                    if (n == ']') { ++i_; return; }
                    fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
                }
            }
            case '{': {
                ++i_;
                // Repeated keys are allowed here, since nothing from a skipped object is kept.
                object_keys([&](const std::string&) { skip_value(depth + 1); }, false);
                return;
            }
            default: (void)number(); return;
        }
    }

    // Walks the members of an object whose '{' was consumed, calling f(key)
    // with the cursor on each value. With `unique`, a repeated key is a fault.
    template <class F>
    void object_keys(F&& f, bool unique) {
        std::set<std::string> seen;
        if (peek() == '}') { ++i_; return; }
        for (;;) {
            if (peek() != '"') fail(at_end() ? "EOF while parsing an object" : "key must be a string");
            // Taken before the key is read, so a duplicate is reported at its opening quote.
            std::size_t key_pos = i_;
            std::string key = plain_string();
            if (unique && !seen.insert(key).second) fail_at(key_pos, "duplicate field `" + key + "`");
            expect(':');
            // f has to consume exactly one value; the code after it expects a comma or the closing
            // brace next.
            f(key);
            char n = peek();
            if (n == ',') {
                ++i_;
                if (peek() == '}') fail("trailing comma");
                continue;
            }
            if (n == '}') { ++i_; return; }
            fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
        }
    }

private:
    static const char* string_fault_text(json_text::StringFault f) {
        using F = json_text::StringFault;
        switch (f) {
            case F::Unterminated:
            case F::TruncatedEscape: return "EOF while parsing a string";
            case F::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
            case F::BadEscape: return "invalid escape";
            case F::LoneTrailing: return "lone trailing surrogate in hex escape";
            case F::MissingLowHalf: return "unexpected end of hex escape";
            case F::LoneLeading: return "lone leading surrogate in hex escape";
            case F::InvalidUtf8: return "invalid unicode code point";
        }
        // Reached for an enum value outside the cases above, so the function returns a text in any
        // event.
        return "invalid string";
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The file's content before names are lowered and tokens unsealed. Here "Work" and "work" are
// still two entries. Tokens are kept apart from their profiles because their text may be sealed.
struct RawConfig {
    std::uint32_t version = 0;
    std::map<std::string, Profile> profiles;  // names as written
    std::optional<std::string> currentProfile;
    std::map<std::string, SecretString> tokens;  // token text as written, by name
};

// Returns the profile with its token unset and passes the token text back through token_text,
// since unsealing needs a key that the reader does not have.
Profile read_profile(Reader& r, SecretString& token_text) {
    if (r.peek() != '{') r.type_fault("struct Profile");
    r.expect('{');
    Profile p;
    std::set<std::string> have;
    // Appends to `out`, which starts empty because a repeated teamIds key is a fault.
    auto strings = [&](std::vector<std::string>& out) {
        if (r.peek() != '[') r.type_fault("a sequence");
        r.expect('[');
        if (r.peek() == ']') { r.expect(']'); return; }
        for (;;) {
            out.push_back(r.plain_string());
            char n = r.peek();
            if (n == ',') { r.expect(','); if (r.peek() == ']') r.fail("trailing comma"); continue; }
            if (n == ']') { r.expect(']'); return; }
            r.fail(r.at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
        }
    };
    r.object_keys([&](const std::string& key) {
        if (key == "server") p.server = r.plain_string();
        else if (key == "userId") p.userId = r.plain_string();
        else if (key == "email") p.email = r.plain_string();
        else if (key == "tokenId") p.tokenId = r.plain_string();
        else if (key == "scope") p.scope = r.plain_string();
        else if (key == "teamIds") strings(p.teamIds);
        else if (key == "token") token_text = r.string();
        else if (key == "expiresAt") p.expiresAt = r.plain_string();
        else { r.skip_value(); return; }
        // Unknown keys have returned above, so this set holds known fields alone.
        have.insert(key);
    }, true);
    for (const char* k : {"server", "userId", "email", "tokenId", "scope", "teamIds", "token", "expiresAt"}) {
        // object_keys has just consumed the closing brace, so one step back points the fault at
        // that brace.
        if (!have.count(k)) r.fail_at(r.pos() - 1, std::string("missing field `") + k + "`");
    }
    return p;
}

RawConfig parse_config(std::string_view text) {
    Reader r(text);
    RawConfig c;
    if (r.peek() != '{') r.type_fault("struct Config");
    r.expect('{');
    bool have_version = false;
    r.object_keys([&](const std::string& key) {
        if (key == "version") {
            c.version = r.u32();
            have_version = true;
        } else if (key == "profiles") {
            if (r.peek() != '{') r.type_fault("a map");
            r.expect('{');
            r.object_keys([&](const std::string& name) {
                SecretString token;
                Profile p = read_profile(r, token);
                // Here a repeated name is not a fault: the last profile written wins. Its token is
                // replaced in the same step, so the two maps keep the same names.
                c.profiles.insert_or_assign(name, std::move(p));
                c.tokens.insert_or_assign(name, std::move(token));
            }, false);
        } else if (key == "currentProfile") {
            // A null and an absent key both mean that no profile is current.
            if (r.null_next()) c.currentProfile.reset();
            else c.currentProfile = r.plain_string();
        } else {
            r.skip_value();
        }
    }, true);
    // The one required key at the top level; without `profiles` the result has none. The position
    // is again that of the closing brace.
    if (!have_version) r.fail_at(r.pos() - 1, "missing field `version`");
    r.ws();
    if (!r.at_end()) r.fail("trailing characters");
    return c;
}

}  // namespace

// The first variable that is set decides. QVL_CONFIG_DIR is used as it stands, while the other
// bases get a subdirectory, so APPDATA wins over XDG_CONFIG_HOME when both are set.
fs::path config_dir() {
    if (auto v = platform::env_nonempty("QVL_CONFIG_DIR")) return fs::path(*v);
    if (auto v = platform::env_nonempty("APPDATA")) return fs::path(*v) / "quorvelia";
    if (auto v = platform::env_nonempty("XDG_CONFIG_HOME")) return fs::path(*v) / "quorvelia";
    if (auto home = platform::home_dir()) return *home / ".config" / "quorvelia";
    throw CliError::general("Cannot determine the home directory; set QVL_CONFIG_DIR");
}

// Accepts 1 to 64 ASCII characters. The ranges are written out, so the result does not depend on
// the locale.
bool is_valid_profile_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void validate_profile_name(std::string_view name) {
    if (!is_valid_profile_name(name)) throw CliError::usage(kProfileNameRule);
}

// Changes A to Z and leaves other bytes alone, which is enough for profile names, as the name rule
// admits ASCII only.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Config load_config(const fs::path& dir) {
    std::error_code ec;
    // A missing directory means an empty configuration, and reading does not create it.
    if (!fs::exists(dir, ec)) return Config{};
    fsx::ensure_private_dir(dir);
    fs::path file = dir / kConfigFileName;
    auto invalid = [&](const std::string& why) {
        return CliError::general("Invalid config file " + fsx::display(file) + ": " + why);
    };
    fsx::StateRead read = fsx::read_state_file(file, kConfigFileLimit);
    if (read.oversized) throw invalid("it is larger than " + format_byte_size(kConfigFileLimit));
    auto& bytes = read.bytes;
    if (!bytes) return Config{};
    RawConfig raw;
    try {
        raw = parse_config(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const ConfigFault& f) {
        throw invalid(f.text);
    }
    // The parser has copied what it needs, so the file's bytes, tokens included, are let go before
    // the keys are handled.
    bytes.reset();
    // Tested after the whole parse, so a file with both faults is reported as malformed first.
    if (raw.version != 1) {
        throw CliError::general("Unsupported config version " + std::to_string(raw.version) + " in " + fsx::display(file));
    }
    Config cfg;
    cfg.version = raw.version;
    for (auto& [name, profile] : raw.profiles) {
        if (!is_valid_profile_name(name)) throw invalid(kProfileNameRule);
        std::string lower = ascii_lower(name);
        // Catches names that differ in case alone: "Work" and "work" both become "work", and the
        // second is refused instead of replacing the first.
        if (cfg.profiles.count(lower)) {
            throw invalid("two profiles are named " + lower + " (profile names are case-insensitive); remove one");
        }
        cfg.profiles.emplace(lower, std::move(profile));
    }
    if (raw.currentProfile) {
        // Checks the form of the name; a profile of that name need not exist at this point.
        if (!is_valid_profile_name(*raw.currentProfile)) throw invalid(kProfileNameRule);
        cfg.currentProfile = ascii_lower(*raw.currentProfile);
    }
    std::optional<TokenKeyState> key;
    for (auto& [name, text] : raw.tokens) {
        Profile& p = cfg.profiles.at(ascii_lower(name));
        // Text with this prefix is the token itself, not a sealed form. It is taken as it is, and
        // the next save writes it sealed.
        if (text.view().starts_with(kTokenPrefix)) {
            p.token = std::move(text);
            continue;
        }
        // A token that cannot be unsealed leaves its profile signed out; the
        // other profiles stay usable.
        if (!key) key = inspect_token_key(dir);
        std::optional<SecretString> plain;
        if (key->key) plain = key->key->unseal(text.view());
        if (plain) {
            p.token = std::move(*plain);
            continue;
        }
        p.tokenUnreadable = key->key ? "it is damaged, or was sealed by another user or under another key"
                                     : key->problem;
        // Kept so that save_config can write the same text back; without it, saving another
        // profile would lose this token.
        p.sealedToken = std::string(text.view());
    }
    return cfg;
}

// `sealed_tokens` must hold an entry for each profile, since at() throws for a missing name.
// save_config ensures this by adding the kept texts first and the new seals after them.
std::string render_config(const Config& config, const std::map<std::string, std::string>& sealed_tokens) {
    using nlohmann::ordered_json;
    ordered_json profiles = ordered_json::object();
    for (const auto& [name, p] : config.profiles) {
        ordered_json o = ordered_json::object();
        o["server"] = p.server;
        o["userId"] = p.userId;
        o["email"] = p.email;
        o["tokenId"] = p.tokenId;
        o["scope"] = p.scope;
        o["teamIds"] = p.teamIds;
        o["token"] = sealed_tokens.at(name);
        o["expiresAt"] = p.expiresAt;
        profiles[name] = std::move(o);
    }
    ordered_json root = ordered_json::object();
    root["version"] = config.version;
    root["profiles"] = std::move(profiles);
    root["currentProfile"] = config.currentProfile ? ordered_json(*config.currentProfile) : ordered_json(nullptr);
    try {
        // dump() throws when a string is not valid UTF-8, and this turns the library's exception
        // into the program's own error type.
        return root.dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw CliError::from_json_error(e.what());
    }
}

void save_config(const fs::path& dir, const Config& config) {
    fsx::ensure_private_dir(dir);
    std::map<std::string, std::string> sealed;
    std::vector<std::string> unreadable;
    for (const auto& [name, p] : config.profiles) {
        if (p.tokenUnreadable) {
            unreadable.push_back(name);
            sealed.emplace(name, p.sealedToken);
        }
    }
    // A key this save made goes with it when the save fails: no token is
    // sealed with it, and config.json is as it was.
    const fsx::FileRef key_file(dir / kTokenKeyFileName);
    bool key_made = false;
    try {
        // True when at least one token is readable. With three profiles that are all unreadable,
        // the test is 3 > 3, so no key is loaded or made.
        if (config.profiles.size() > unreadable.size()) {
            auto key = TokenSealKey::load_or_create(dir, unreadable, &key_made);
            for (const auto& [name, p] : config.profiles) {
                if (p.tokenUnreadable) continue;
                try {
                    sealed.emplace(name, key.seal(p.token.view()));
                } catch (const CliError& e) {
                    // Lack of memory says nothing about this token, so it passes unchanged; other
                    // errors gain the profile's name.
                    if (e.for_lack_of_memory()) throw;
                    throw CliError::general("Cannot seal the token of profile " + name + ": " + e.message);
                }
            }
        }
        // Copies a crashed save left behind; the configuration gate keeps other writers out.
        (void)fsx::remove_temp_siblings(dir / kConfigFileName);
        (void)fsx::remove_temp_siblings(dir / kTokenKeyFileName);
        // The text is rendered before the write begins, so a failure to render leaves the old file
        // in place.
        fsx::write_private_file(dir / kConfigFileName, render_config(config, sealed));
    } catch (...) {
        if (key_made) {
            // The inner try keeps a failed removal from replacing the error that stopped the save,
            // which is rethrown below.
            try {
                fsx::remove_file_if_exists(key_file);
            } catch (...) {
                // Left as it is: a key no token is sealed with, which the next save uses.
            }
        }
        throw;
    }
}

}  // namespace qvl
