#pragma once
// The argument records of the MCP tools: their readers, which refuse what
// the published input schema does not allow with serde-style texts the agent
// can act on, and the schemas themselves. One field table per record serves
// both, so reader and schema never disagree.
//
// Every reader takes the call's arguments as the line reader left them
// (SecureJson, strings in wiped memory; nullptr when absent, read as an empty
// object) and throws CliError "usage" "Invalid arguments: {}" naming the
// first problem. Type checks copy nothing; the secret and the instructions,
// the two texts of many megabytes, are viewed where the request holds them,
// so a record lives no longer than its arguments. Readers do no I/O and keep
// no state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fsx/command_io.hpp"
#include "platform/secure.hpp"
#include "text/secure_json.hpp"

namespace qvl::mcp {

using json = nlohmann::json;

// How a field's value is read and published.
enum class FieldKind {
    RequiredString,
    OptionalString,
    OptionalBool,
    OptionalStringList,
    AttachmentSelector,
    RequestType,
    OptionalRequestStatus,
};

struct FieldSpec {
    std::string_view key;
    FieldKind kind;
    std::string_view description;  // empty: none published
    std::uint64_t maxBytes = 0;    // of a string's UTF-8 text; 0: no limit of its own
};

// The longest `secret` and `instructionsMarkdown` taken: the command line's
// input limits. "Invalid arguments: `{key}` exceeds the {size} input limit".
inline constexpr std::uint64_t kMaxSecretBytes = kSecretLimit;
inline constexpr std::uint64_t kMaxInstructionsBytes = kInstructionsLimit;
// Room for all else of one request: the JSON-RPC envelope, ids, names, the
// website, file paths (each far shorter when valid).
inline constexpr std::uint64_t kOtherRequestBytes = 1ull << 20;

// A record's fields in declaration order (the order of the unknown-field
// message and of the schema's "required").
using RecordSpec = std::span<const FieldSpec>;

// The inputSchema of a record (draft 2020-12), built anew on every call.
json tool_input_schema(RecordSpec record);

// qvl_status, list_teams and lock: never read; the schema allows no key.
struct NoArgs {
    static RecordSpec spec();
};

struct AssetArgs {
    std::string assetId;
    static RecordSpec spec();
    static AssetArgs deserialize(const SecureJson* args);
};

struct SearchArgs {
    std::optional<std::string> query;
    std::optional<std::string> teamId;
    static RecordSpec spec();
    static SearchArgs deserialize(const SecureJson* args);
};

// A 1-based position (as listed by get_asset) or an exact name; told apart by
// the JSON type alone, so "2" is a name.
struct AttachmentSelector {
    std::variant<std::uint64_t, std::string> value;
};

struct ExportArgs {
    std::string assetId;
    AttachmentSelector attachment;
    std::optional<std::string> filename;
    static RecordSpec spec();
    static ExportArgs deserialize(const SecureJson* args);
};

enum class RequestType { Standard, TimeDelay, DnsVerification };
enum class RequestStatus { Pending, Approved, Denied, Expired, AutoApproved };
// The wire names: "standard", "time_delay", ...; "pending", "auto_approved", ...
std::string_view request_type_name(RequestType t);
std::string_view request_status_name(RequestStatus s);

struct RequestAccessArgs {
    std::string assetId;
    RequestType type = RequestType::Standard;
    std::optional<std::string> domain;
    std::optional<bool> businessHoursOnly;
    static RecordSpec spec();
    static RequestAccessArgs deserialize(const SecureJson* args);
};

struct ListRequestsArgs {
    std::optional<RequestStatus> status;
    static RecordSpec spec();
    static ListRequestsArgs deserialize(const SecureJson* args);
};

struct VerifyDnsArgs {
    std::optional<std::string> assetId;
    std::optional<std::string> requestId;
    static RecordSpec spec();
    static VerifyDnsArgs deserialize(const SecureJson* args);
};

// create_asset's record (not the command line's cli::CreateArgs).
struct CreateArgs {
    std::string teamId;
    std::string name;
    std::optional<std::string> website;
    std::optional<std::string_view> instructionsMarkdown;  // in the arguments
    std::optional<std::string_view> secret;                // in the arguments' wiped memory
    std::optional<std::vector<std::string>> attachFiles;
    static RecordSpec spec();
    static CreateArgs deserialize(const SecureJson* args);
};

struct UpdateArgs {
    std::string assetId;
    std::string expectedUpdatedAt;
    std::optional<std::string> name;
    std::optional<std::string> website;
    std::optional<std::string_view> instructionsMarkdown;  // in the arguments
    std::optional<std::string_view> secret;                // in the arguments' wiped memory
    std::optional<bool> clearSecret;
    std::optional<std::vector<std::string>> attachFiles;
    std::optional<std::vector<std::string>> removeAttachments;
    static RecordSpec spec();
    static UpdateArgs deserialize(const SecureJson* args);
};

}  // namespace qvl::mcp
