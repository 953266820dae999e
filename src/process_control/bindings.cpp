/*
 * Turns the credential texts of the command line into checked bindings, and separately builds the
 * NAME=VALUE entries for a program's environment. Parsing stops with a usage error at the first
 * bad text, so a caller gets either the full list or none. Building does no such checks: it
 * filters the parent's block, then appends the credentials as given, relying on their names being
 * valid and unique already. No state is kept between calls.
 */
#include "process_control/bindings.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "platform/spawn_setup.hpp"

namespace qvl::process_control {

namespace {

constexpr const char* kNoEquals = "Use NAME=ASSET for credential bindings.";
constexpr const char* kBadBinding =
    "Credential bindings need an environment variable name (not QVL_*) and an asset reference.";
constexpr const char* kDuplicate = "Duplicate credential variable name.";
constexpr const char* kNoBinding = "Supply at least one --env NAME=ASSET or --file NAME=ASSET.";

// Parent variables that reach the program without --inherit-env.
constexpr std::array<std::string_view, 16> kKeepList = {
    "PATH", "PATHEXT", "SYSTEMROOT", "WINDIR", "COMSPEC", "TEMP", "TMP",    "TMPDIR",
    "HOME", "USERPROFILE", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TERM",
};

// Plain range tests, unlike isalpha, do not depend on the locale and take negative char values.
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The empty test must come first, as name[0] is read right after it. "_1" passes, "1A" does not.
bool valid_name(std::string_view name) {
    if (name.empty() || !(ascii_alpha(name[0]) || name[0] == '_')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; });
}

}  // namespace

std::pair<std::string, std::string> parse_credential_binding(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) throw CliError::usage(kNoEquals);
    // "DB=a=b" gives name "DB" and asset "a=b"; "=x" and "DB=" pass the search for "=" but fail
    // the check below.
    std::string_view name = text.substr(0, eq);
    std::string_view asset = text.substr(eq + 1);
    if (!valid_name(name) || asset.empty() || platform::is_own_variable(name)) throw CliError::usage(kBadBinding);
    return {std::string(name), std::string(asset)};
}

std::vector<CredentialBinding> collect_credential_bindings(const std::vector<std::string>& env,
                                                           const std::vector<std::string>& file) {
    std::vector<CredentialBinding> out;
    // Shared by both add calls, so --env Token=a with --file TOKEN=b is a duplicate too. It holds
    // upper-cased names, while the result keeps them as typed.
    std::set<std::string> seen;
    auto add = [&](const std::vector<std::string>& values, BindingKind kind) {
        for (const auto& v : values) {
            auto [name, asset] = parse_credential_binding(v);
            if (!seen.insert(ascii_upper(name)).second) throw CliError::usage(kDuplicate);
            out.push_back(CredentialBinding{std::move(name), std::move(asset), kind});
        }
    };
    add(env, BindingKind::Env);
    add(file, BindingKind::File);
    if (out.empty()) throw CliError::usage(kNoBinding);
    return out;
}

std::vector<SecretString> build_child_environment(bool inherit_env, const std::vector<CredentialVariable>& credentials,
                                                  char* const* parent) {
    std::vector<SecretString> out;
    // A null block counts as empty, leaving the credentials alone.
    for (char* const* p = parent; p != nullptr && *p != nullptr; ++p) {
        const std::string_view entry(*p);
        const auto eq = entry.find('=');
        // An entry without "=" is not a variable the program could read.
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        if (platform::is_own_variable(name)) continue;
        if (!inherit_env) {
            // Only the comparison is upper-cased: "Path=/bin" is kept, under its own spelling.
            const std::string upper = ascii_upper(name);
            if (std::find(kKeepList.begin(), kKeepList.end(), upper) == kKeepList.end()) continue;
        }
        // Dropped here, since the credential is appended later and a lookup that takes the first
        // match would find the parent's value.
        const bool replaced = std::any_of(credentials.begin(), credentials.end(),
                                          [&](const CredentialVariable& c) { return c.name == name; });
        if (replaced) continue;
        out.emplace_back(entry);
    }
    for (const auto& c : credentials) {
        SecretString e;
        // The exact final length, 3 + 1 + 5 = 9 for "API" and a five-byte value, so the secret is
        // not moved between buffers as the entry grows.
        e.reserve(c.name.size() + 1 + c.value.size());
        e.append(c.name);
        e.push_back('=');
        e.append(c.value.view());
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<SecretString> build_child_environment(bool inherit_env, const std::vector<CredentialVariable>& credentials) {
    return build_child_environment(inherit_env, credentials, platform::environment());
}

}  // namespace qvl::process_control
