// The MCP tools' argument readers and input schemas.
#include <functional>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "mcp/args.hpp"
#include "text/secure_json.hpp"

using namespace qvl;
using namespace qvl::mcp;
using nlohmann::json;

namespace {

using Reader = std::function<void(const SecureJson*)>;

// Hides the argument type R behind one function type, so that a single table can hold cases for
// different tools. The value read is dropped: only whether deserialize throws, and with what
// message, matters to the callers.
template <class R>
Reader reader() {
    return [](const SecureJson* a) { (void)R::deserialize(a); };
}

// Arguments as the server reads them from a line.
SecureJson args_of(const char* text) {
    // EXPECT is used because ASSERT needs a function returning void. When the text does not parse,
    // the test is marked failed and a default value is returned, so the optional is not
    // dereferenced while empty.
    std::optional<SecureJson> v = parse_lenient_json(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : SecureJson();
}

// The reader's message for these arguments ("" when they are read).
std::string outcome(const Reader& read, const char* args_text) {
    // Declared outside the try block because the reader gets a pointer into it. A null text leaves
    // it empty and the reader gets nullptr, which stands for a call without arguments and is a
    // different input from "{}".
    std::optional<SecureJson> args;
    if (args_text) args = args_of(args_text);
    try {
        read(args ? &*args : nullptr);
        return "";
    } catch (const CliError& e) {
        // Checked here so that every refusal in the table is held to the same shape: a usage error
        // with exit code 2, without hint or details. Another kind of exception is not caught and
        // fails the test by itself.
        EXPECT_EQ(e.code, "usage");
        EXPECT_EQ(e.exit_code(), 2);
        EXPECT_FALSE(e.hint);
        EXPECT_FALSE(e.details);
        return e.message;
    }
}

}  // namespace

// Each row pins which problem is reported when there are several. Present keys are read in sorted
// order, so {"name": 5, "nope": 1} fails on the type of name before the unknown nope is met.
// Missing fields come after the present keys: {"path": "x"} names path, not the absent assetId.
// Among missing fields the declared order counts: an empty create call names teamId, although name
// would sort first.
TEST(McpArgs, RefusalsNameTheFirstProblem) {
    // One call to a reader and the exact text it must give. The name only labels a failure.
    struct Case {
        const char* name;
        Reader read;
        const char* args;  // nullptr: no arguments at all
        std::string want;  // "" for success
    };
    // An attachment is either an unsigned 64-bit integer or a string, and a value fitting neither
    // gets this one text whatever its type. 2.0 and 2e0 are refused because they are written as
    // floating point, and 18446744073709551616 because it is one past the largest index. 0 is
    // read, so the reader itself does not enforce that indexes start at 1.
    const std::string selector = "Invalid arguments: data did not match any variant of untagged enum AttachmentSelector";
    // Null counts as absent for an optional field, but is a type error for a required one such as
    // assetId or attachment. An enum is given as a string or as a map with a single key whose
    // value is null: {"time_delay": null} reads like "time_delay", while {"standard": 1} fails on
    // its value, and a map with no key or two keys fails before any variant is looked at. Variant
    // names are case-sensitive. An optional list may be null, its elements may not.
    const Case cases[] = {
        {"asset: absent", reader<AssetArgs>(), nullptr, "Invalid arguments: missing field `assetId`"},
        {"asset: empty", reader<AssetArgs>(), "{}", "Invalid arguments: missing field `assetId`"},
        {"asset: null id", reader<AssetArgs>(), R"({"assetId": null})",
         "Invalid arguments: invalid type: null, expected a string"},
        {"asset: number", reader<AssetArgs>(), R"({"assetId": 5})",
         "Invalid arguments: invalid type: integer `5`, expected a string"},
        // Upper-case letters sort first, so the stray key is met before assetId.
        {"asset: capitalised twin", reader<AssetArgs>(), R"({"assetId": "a", "AssetId": "b"})",
         "Invalid arguments: unknown field `AssetId`, expected `assetId`"},
        {"asset: extra", reader<AssetArgs>(), R"({"assetId": "a", "zz": 1})",
         "Invalid arguments: unknown field `zz`, expected `assetId`"},
        {"search: both null", reader<SearchArgs>(), R"({"query": null, "teamId": null})", ""},
        {"search: unknown", reader<SearchArgs>(), R"({"limit": 3})",
         "Invalid arguments: unknown field `limit`, expected `query` or `teamId`"},
        {"search: bool query", reader<SearchArgs>(), R"({"query": true})",
         "Invalid arguments: invalid type: boolean `true`, expected a string"},
        {"export: index", reader<ExportArgs>(), R"({"assetId": "a", "attachment": 2})", ""},
        {"export: zero", reader<ExportArgs>(), R"({"assetId": "a", "attachment": 0})", ""},
        {"export: max", reader<ExportArgs>(), R"({"assetId": "a", "attachment": 18446744073709551615})", ""},
        {"export: digits name", reader<ExportArgs>(), R"({"assetId": "a", "attachment": "2"})", ""},
        {"export: fraction", reader<ExportArgs>(), R"({"assetId": "a", "attachment": 2.5})", selector},
        {"export: float two", reader<ExportArgs>(), R"({"assetId": "a", "attachment": 2.0})", selector},
        {"export: exponent", reader<ExportArgs>(), R"({"assetId": "a", "attachment": 2e0})", selector},
        {"export: negative", reader<ExportArgs>(), R"({"assetId": "a", "attachment": -1})", selector},
        {"export: too big", reader<ExportArgs>(), R"({"assetId": "a", "attachment": 18446744073709551616})", selector},
        {"export: null", reader<ExportArgs>(), R"({"assetId": "a", "attachment": null})", selector},
        {"export: bool", reader<ExportArgs>(), R"({"assetId": "a", "attachment": true})", selector},
        {"export: array", reader<ExportArgs>(), R"({"assetId": "a", "attachment": [1]})", selector},
        {"export: missing both", reader<ExportArgs>(), "{}", "Invalid arguments: missing field `assetId`"},
        {"export: missing attachment", reader<ExportArgs>(), R"({"assetId": "a"})",
         "Invalid arguments: missing field `attachment`"},
        {"export: unknown", reader<ExportArgs>(), R"({"path": "x"})",
         "Invalid arguments: unknown field `path`, expected one of `assetId`, `attachment`, `filename`"},
        {"request: no type", reader<RequestAccessArgs>(), R"({"assetId": "a"})",
         "Invalid arguments: missing field `type`"},
        {"request: null type", reader<RequestAccessArgs>(), R"({"assetId": "a", "type": null})",
         "Invalid arguments: invalid type: null, expected string or map"},
        {"request: number type", reader<RequestAccessArgs>(), R"({"assetId": "a", "type": 1})",
         "Invalid arguments: invalid type: integer `1`, expected string or map"},
        {"request: unknown type", reader<RequestAccessArgs>(), R"({"assetId": "a", "type": "dns"})",
         "Invalid arguments: unknown variant `dns`, expected one of `standard`, `time_delay`, `dns_verification`"},
        {"request: map type", reader<RequestAccessArgs>(), R"({"assetId": "a", "type": {"time_delay": null}})", ""},
        {"request: map with value", reader<RequestAccessArgs>(), R"({"assetId": "a", "type": {"standard": 1}})",
         "Invalid arguments: invalid type: integer `1`, expected unit"},
        {"request: hours string", reader<RequestAccessArgs>(),
         R"({"assetId": "a", "type": "time_delay", "businessHoursOnly": "yes"})",
         "Invalid arguments: invalid type: string \"yes\", expected a boolean"},
        {"request: unknown", reader<RequestAccessArgs>(), R"({"x": 1})",
         "Invalid arguments: unknown field `x`, expected one of `assetId`, `type`, `domain`, `businessHoursOnly`"},
        {"list: pending", reader<ListRequestsArgs>(), R"({"status": "pending"})", ""},
        {"list: map pending", reader<ListRequestsArgs>(), R"({"status": {"pending": null}})", ""},
        {"list: null", reader<ListRequestsArgs>(), R"({"status": null})", ""},
        {"list: empty map", reader<ListRequestsArgs>(), R"({"status": {}})",
         "Invalid arguments: invalid value: map, expected map with a single key"},
        {"list: two keys", reader<ListRequestsArgs>(), R"({"status": {"pending": null, "denied": null}})",
         "Invalid arguments: invalid value: map, expected map with a single key"},
        {"list: capitals", reader<ListRequestsArgs>(), R"({"status": "PENDING"})",
         "Invalid arguments: unknown variant `PENDING`, expected one of `pending`, `approved`, `denied`, `expired`, "
         "`auto_approved`"},
        {"list: array", reader<ListRequestsArgs>(), R"({"status": ["pending"]})",
         "Invalid arguments: invalid type: sequence, expected string or map"},
        {"list: unknown", reader<ListRequestsArgs>(), R"({"state": "pending"})",
         "Invalid arguments: unknown field `state`, expected `status`"},
        {"dns: empty", reader<VerifyDnsArgs>(), "{}", ""},
        {"dns: unknown", reader<VerifyDnsArgs>(), R"({"domain": "x"})",
         "Invalid arguments: unknown field `domain`, expected `assetId` or `requestId`"},
        {"create: empty", reader<CreateArgs>(), "{}", "Invalid arguments: missing field `teamId`"},
        {"create: name first", reader<CreateArgs>(), R"({"name": 5, "nope": 1, "teamId": "t"})",
         "Invalid arguments: invalid type: integer `5`, expected a string"},
        {"create: files not list", reader<CreateArgs>(), R"({"teamId": "t", "name": "n", "attachFiles": "a"})",
         "Invalid arguments: invalid type: string \"a\", expected a sequence"},
        {"create: null in list", reader<CreateArgs>(), R"({"teamId": "t", "name": "n", "attachFiles": ["a", null]})",
         "Invalid arguments: invalid type: null, expected a string"},
        {"create: map", reader<CreateArgs>(), R"({"teamId": "t", "name": "n", "secret": {}})",
         "Invalid arguments: invalid type: map, expected a string"},
        {"update: missing", reader<UpdateArgs>(), R"({"assetId": "a"})",
         "Invalid arguments: missing field `expectedUpdatedAt`"},
        {"update: clear null", reader<UpdateArgs>(), R"({"assetId": "a", "expectedUpdatedAt": "t", "clearSecret": null})",
         ""},
        {"update: clear string", reader<UpdateArgs>(),
         R"({"assetId": "a", "expectedUpdatedAt": "t", "clearSecret": "true"})",
         "Invalid arguments: invalid type: string \"true\", expected a boolean"},
        {"update: float", reader<UpdateArgs>(), R"({"assetId": 1.5})",
         "Invalid arguments: invalid type: floating point `1.5`, expected a string"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure; the loop then goes on, so one run shows all rows that
        // differ.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.read, c.args), c.want);
    }
}

// The table above checks only whether arguments are read; this checks what they become. Nothing is
// trimmed or converted, and an absent field stays distinguishable from an empty or false one.
TEST(McpArgs, ValuesAreTakenUnchanged) {
    SecureJson a = args_of(R"({"assetId": "a", "attachment": 7, "filename": ""})");
    ExportArgs e = ExportArgs::deserialize(&a);
    // std::get throws if the variant holds the other alternative, so this also checks that a JSON
    // number became an index and not a name.
    EXPECT_EQ(std::get<std::uint64_t>(e.attachment.value), 7u);
    EXPECT_EQ(e.filename, "");
    // Digits in quotes stay a string and so select an attachment named "2", not the second
    // attachment.
    a = args_of(R"({"assetId": "a", "attachment": "2"})");
    EXPECT_EQ(std::get<std::string>(ExportArgs::deserialize(&a).attachment.value), "2");

    // The map form must give the same enum value as the plain string. The spaces around the domain
    // are kept, and an explicit false is stored instead of being treated as absent.
    a = args_of(R"({"assetId": "a", "type": {"dns_verification": null}, "domain": " x ", "businessHoursOnly": false})");
    RequestAccessArgs r = RequestAccessArgs::deserialize(&a);
    EXPECT_EQ(r.type, RequestType::DnsVerification);
    EXPECT_EQ(r.domain, " x ");
    EXPECT_EQ(r.businessHoursOnly, false);

    a = args_of(R"({"status": {"auto_approved": null}})");
    EXPECT_EQ(ListRequestsArgs::deserialize(&a).status, RequestStatus::AutoApproved);
    // A tool whose fields are all optional accepts a call without arguments and leaves the field
    // unset.
    EXPECT_FALSE(ListRequestsArgs::deserialize(nullptr).status);

    // An empty list and an empty string are values of their own: removeAttachments becomes an
    // empty vector and website an empty string, while clearSecret and attachFiles, which are not
    // given, stay unset. Code using the result can thus tell a field sent empty from one not sent.
    a = args_of(R"({"assetId": "a", "expectedUpdatedAt": "t", "secret": "s3", "removeAttachments": [],
                       "website": ""})");
    UpdateArgs u = UpdateArgs::deserialize(&a);
    EXPECT_EQ(u.secret, "s3");
    EXPECT_EQ(u.removeAttachments, std::vector<std::string>{});
    EXPECT_EQ(u.website, "");
    EXPECT_FALSE(u.clearSecret);
    EXPECT_FALSE(u.attachFiles);
}

// The schemas are compared as parsed JSON, so whitespace and the order of object keys do not
// matter. The order of arrays does: the entries of "required" and "enum" must come in exactly this
// order. They should agree with the readers tested above, since clients build their arguments from
// them.
TEST(McpArgs, Schemas) {
    // Without fields "properties" is still present as an empty object, while "required" is left
    // out instead of being an empty list.
    EXPECT_EQ(tool_input_schema(NoArgs::spec()),
              json::parse(R"({"additionalProperties": false, "properties": {}, "type": "object"})"));
    // additionalProperties false tells clients what the reader enforces when it refuses an unknown
    // field.
    EXPECT_EQ(tool_input_schema(AssetArgs::spec()), json::parse(R"({"additionalProperties": false,
        "properties": {"assetId": {"description": "Stable asset id from search_assets.", "type": "string"}},
        "required": ["assetId"], "type": "object"})"));
    // An optional field is marked twice: it is missing from "required" and its type also admits
    // null. The selector's integer branch has the reader's range, an unsigned 64-bit number from
    // 0, so the 1-based rule stands only in the description.
    EXPECT_EQ(tool_input_schema(ExportArgs::spec()), json::parse(R"({"additionalProperties": false,
        "properties": {
          "assetId": {"type": "string"},
          "attachment": {"$ref": "#/$defs/AttachmentSelector", "description": "1-based index or exact attachment name."},
          "filename": {"type": ["string", "null"],
                       "description": "Optional file name inside the export directory (sanitized to a single path component)."}},
        "required": ["assetId", "attachment"], "type": "object",
        "$defs": {"AttachmentSelector": {"anyOf": [
          {"type": "integer", "format": "uint64", "minimum": 0, "description": "1-based index as listed by get_asset."},
          {"type": "string", "description": "Exact attachment name."}]}}})"));
    // The enum lists only the string form. The map form the reader also takes, such as
    // {"time_delay": null}, is not advertised.
    EXPECT_EQ(tool_input_schema(RequestAccessArgs::spec()), json::parse(R"({"additionalProperties": false,
        "properties": {
          "assetId": {"type": "string"},
          "type": {"$ref": "#/$defs/RequestType"},
          "domain": {"type": ["string", "null"], "description": "Domain for dns_verification requests."},
          "businessHoursOnly": {"type": ["boolean", "null"],
                                "description": "For time_delay: count the delay only during business hours."}},
        "required": ["assetId", "type"], "type": "object",
        "$defs": {"RequestType": {"type": "string", "enum": ["standard", "time_delay", "dns_verification"]}}})"));
    // An optional enum refers to a shared definition and so has no type list to add null to; anyOf
    // joins the reference with null instead. With no required field, "required" is absent here
    // too.
    EXPECT_EQ(tool_input_schema(ListRequestsArgs::spec()), json::parse(R"({"additionalProperties": false,
        "properties": {"status": {"anyOf": [{"$ref": "#/$defs/RequestStatus"}, {"type": "null"}]}},
        "type": "object",
        "$defs": {"RequestStatus": {"type": "string",
                                    "enum": ["pending", "approved", "denied", "expired", "auto_approved"]}}})"));
    const json create = tool_input_schema(CreateArgs::spec());
    EXPECT_EQ(create["required"], json::parse(R"(["teamId", "name"])"));
    // Null is allowed for the list as a whole but not for its items, matching the reader, which
    // refuses ["a", null].
    EXPECT_EQ(create["properties"]["attachFiles"], json::parse(R"({"type": ["array", "null"],
        "items": {"type": "string"},
        "description": "Local file paths to attach; each must be inside the server's attach root."})"));
    const json update = tool_input_schema(UpdateArgs::spec());
    EXPECT_EQ(update["required"], json::parse(R"(["assetId", "expectedUpdatedAt"])"));
    // The code the tool really gives when updatedAt moved.
    EXPECT_EQ(update["properties"]["expectedUpdatedAt"]["description"],
              "The asset's updatedAt from get_asset; the update fails with code conflict if it moved.");
    // Compared whole, so this also pins that the update tool's attachFiles has no description,
    // unlike the create tool's.
    EXPECT_EQ(update["properties"]["attachFiles"], json::parse(R"({"type": ["array", "null"], "items": {"type": "string"}})"));
    // The other properties are not compared one by one; the count makes the test fail when a field
    // is added or dropped.
    EXPECT_EQ(update["properties"].size(), 9u);
    // No field of this tool refers to a shared type, and then "$defs" is left out instead of being
    // empty.
    EXPECT_FALSE(update.contains("$defs"));
}

// Checks both sides of each limit: a value of exactly the limit is read, and one byte more is
// refused. The message is matched exactly, so it names the field and the limit but does not repeat
// the value.
TEST(McpArgs, SecretAndInstructionsKeepTheCommandLineLimits) {
    // The args hold just the tool's required fields, so that the field named by key, added in the
    // loop, is the only possible cause of a refusal.
    struct Case {
        Reader read;
        const char* args;
        const char* key;
        std::uint64_t limit;
        const char* message;
    };
    const Case cases[] = {
        {reader<CreateArgs>(), R"({"teamId": "t", "name": "n"})", "secret", kMaxSecretBytes,
         "Invalid arguments: `secret` exceeds the 48.0 MiB input limit"},
        {reader<UpdateArgs>(), R"({"assetId": "a", "expectedUpdatedAt": "u"})", "instructionsMarkdown",
         kMaxInstructionsBytes, "Invalid arguments: `instructionsMarkdown` exceeds the 8.0 MiB input limit"},
    };
    for (const auto& c : cases) {
        SecureJson args = args_of(c.args);
        // Indexing adds the key, which the parsed text does not have. The filler is a one-byte
        // character, so the string's length equals its size in bytes.
        args[c.key] = WipedString(c.limit, 's');
        EXPECT_NO_THROW(c.read(&args)) << c.key;
        args[c.key] = WipedString(c.limit + 1, 's');
        try {
            c.read(&args);
            // Reached only when the oversized value was accepted. It records a failure without
            // returning, so the remaining case still runs.
            ADD_FAILURE() << c.key;
        } catch (const CliError& e) {
            EXPECT_EQ(e.message, c.message);
        }
    }
}
