#pragma once
// The parsed command line: plain records, filled once by the grammar
// (cli/grammar.hpp) and handed unchanged to the runner.
//
// Text fields hold valid UTF-8 (the grammar refuses anything else); path
// fields and the words of `run`'s program hold the bytes the system passed.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvl {
namespace cli {

struct Login {
    std::optional<std::string> server;
    std::string scope = "read";  // "read" or "write"
    std::optional<std::string> name;
    bool no_browser = false;
};

struct Logout {};
struct Status {};

struct Doctor {
    std::optional<std::string> team;
    bool write = false;
};

struct RunArgs {
    std::vector<std::string> env;   // NAME=ASSET, as typed, in line order
    std::vector<std::string> file;  // NAME=ASSET, as typed, in line order
    bool inherit_env = false;
    std::vector<std::string> command;  // program and arguments, raw bytes; never empty
};

struct Verify {
    std::string reference;
};

struct Runbook {
    std::optional<std::filesystem::path> output;
};

struct UnlockArgs {
    std::string ttl = "30m";  // as typed; judged by the unlock command
    bool raw = false;
    bool passphrase_stdin = false;
    std::optional<std::filesystem::path> passphrase_file;
    bool browser = false;
    bool no_browser = false;
    std::optional<std::string> keyring;
    std::optional<std::string> team;
    // Removed option, kept only so that its use gets a clear error: present
    // (with or without a value) when `--identity-file` was given.
    std::optional<std::optional<std::string>> identity_file;
};

struct Lock {};
struct Teams {};

struct List {
    std::optional<std::string> team;
    std::optional<std::string> search;
};

struct Show {
    std::string reference;
};

struct Secret {
    std::string reference;
    bool raw = false;
    std::optional<std::filesystem::path> output;
    bool export_ = false;  // --export
    bool force = false;
};

struct AttachmentList {
    std::string reference;
};

struct AttachmentGet {
    std::string reference;
    std::string attachment;             // exact name or 1-based position, as typed
    std::optional<std::string> output;  // "-" means stdout
    bool export_ = false;               // --export
    bool force = false;
};

struct AttachmentCommand {
    using List = AttachmentList;
    using Get = AttachmentGet;
    std::variant<List, Get> command;
};

struct CreateArgs {
    std::string team;
    std::string name;
    std::optional<std::string> website;
    std::optional<std::string> instructions_file;  // "-" means stdin
    std::optional<std::filesystem::path> secret_file;
    bool secret_stdin = false;
    std::vector<std::filesystem::path> attach;
};

struct EditArgs {
    std::string reference;
    std::optional<std::string> name;
    std::optional<std::string> website;            // empty asks to clear it
    std::optional<std::string> instructions_file;  // "-" means stdin
    std::optional<std::filesystem::path> secret_file;
    bool secret_stdin = false;
    bool clear_secret = false;
    std::vector<std::filesystem::path> attach;
    std::vector<std::string> remove_attachment;
    std::optional<std::string> expected_updated_at;
};

struct AccessRequest {
    std::string reference;
    std::string request_type = "standard";  // "standard", "time-delay" or "dns", as typed
    std::optional<std::string> domain;
    bool business_hours = false;
};

struct AccessList {
    // "pending", "approved", "denied", "expired" or "auto_approved"
    std::optional<std::string> status;
};

struct AccessVerifyDns {
    std::string reference;  // asset reference or access request id
};

struct AccessCommand {
    using Request = AccessRequest;
    using List = AccessList;
    using VerifyDns = AccessVerifyDns;
    std::variant<Request, List, VerifyDns> command;
};

struct McpArgs {
    bool allow_write = false;
    bool allow_reveal = false;
    std::optional<std::filesystem::path> export_dir;
    std::optional<std::filesystem::path> attach_root;
};

// One alternative per subcommand, in the order of the subcommands.
using Command = std::variant<Login, Logout, Status, Doctor, RunArgs, Verify, Runbook, UnlockArgs, Lock, Teams, List,
                             Show, Secret, AttachmentCommand, CreateArgs, EditArgs, AccessCommand, McpArgs>;

}  // namespace cli

using cli::Command;

struct Cli {
    bool json = false;
    std::optional<std::string> profile;
    Command command;
};

}  // namespace qvl
