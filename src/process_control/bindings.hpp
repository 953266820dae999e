#pragma once
// Credential bindings of `qvl run` (NAME=ASSET) and the environment the
// started program receives. Nothing here reads the vault or starts anything.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secure.hpp"

namespace qvl::process_control {

enum class BindingKind { Env, File };

struct CredentialBinding {
    std::string name;   // as typed, case kept
    std::string asset;  // everything after the first "=", untrimmed
    BindingKind kind = BindingKind::Env;
};

// A prepared binding: the secret itself (Env) or the credential file's path
// (File). The value is wiped when released.
struct CredentialVariable {
    std::string name;
    SecretString value;
};

// One NAME=ASSET text; throws a usage error with the binding messages.
std::pair<std::string, std::string> parse_credential_binding(std::string_view text);

// Every --env value, then every --file value, in line order; names compared
// without ASCII case must be unique across both. Throws a usage error.
std::vector<CredentialBinding> collect_credential_bindings(const std::vector<std::string>& env,
                                                           const std::vector<std::string>& file);

// "NAME=VALUE" entries for the program: the kept variables of `parent` (a
// NULL-terminated environment block) in their order, never one named QVL_*,
// then the credential variables in order. A credential replaces a kept
// variable of exactly the same name (names are case-sensitive here).
std::vector<SecretString> build_child_environment(bool inherit_env, const std::vector<CredentialVariable>& credentials,
                                                  char* const* parent);
// The same with the process's own environment.
std::vector<SecretString> build_child_environment(bool inherit_env, const std::vector<CredentialVariable>& credentials);

}  // namespace qvl::process_control
