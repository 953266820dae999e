/*
 * Checks the JSON arguments of tool calls against field tables and turns them into typed records;
 * the same tables also produce the JSON schemas that describe those arguments. A deserialize call
 * passes its record's table to read_fields, which returns pointers to the checked values in table
 * order, and then picks them out by index. Table order, those indexes and the order of the
 * record's members therefore have to change together. The pointers lead into the caller's JSON,
 * and the readers that follow rely on the checks having passed.
 */
#include "mcp/args.hpp"

#include <array>

#include "api/wire.hpp"
#include "error/error.hpp"
#include "text/output.hpp"

namespace qvl::mcp {

namespace {

using api::expect_string;  // a type check: a getter would copy the value, the secret included
using api::fail_invalid_type;
using api::fail_message;

// A name's position is its enum value, here and in the next table: enum_value casts the index to
// the enum and the name functions index with the enum, so "time_delay" stands for value 1.
// Reordering a table without its enum would silently swap meanings.
constexpr std::array<std::string_view, 3> kRequestTypes = {"standard", "time_delay", "dns_verification"};
constexpr std::array<std::string_view, 5> kRequestStatuses = {"pending", "approved", "denied", "expired",
                                                                "auto_approved"};

constexpr std::string_view kSelectorMismatch = "data did not match any variant of untagged enum AttachmentSelector";

// Decides both which absent fields read_fields refuses and which ones the schema lists as
// required, so the two cannot drift apart. A new kind that must be present has to be added here.
bool is_required(FieldKind k) {
    return k == FieldKind::RequiredString || k == FieldKind::AttachmentSelector || k == FieldKind::RequestType;
}

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
    if (names.size() == 1) return backquoted(names[0]);
    if (names.size() == 2) return backquoted(names[0]) + " or " + backquoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += backquoted(names[i]);
    }
    return out;
}

// A unit-variant enum: "name" or {"name": null}.
void check_enum(const SecureJson& v, std::span<const std::string_view> names) {
    // Returns quietly on a match; otherwise the failure lists the accepted names.
    auto known = [&](std::string_view name) {
        for (auto n : names) {
            if (n == name) return;
        }
        fail_message("unknown variant " + backquoted(name) + ", expected " + expected_list(names));
    };
    if (v.is_string()) {
        known(view_of(v));
    } else if (v.is_object()) {
        // The size test comes first because the next lines read the first member, which an empty
        // object does not have.
        if (v.size() != 1) fail_message("invalid value: map, expected map with a single key");
        known(v.begin().key());
        // {"standard": null} passes, while {"standard": 1} is refused although its name is known.
        if (!v.begin().value().is_null()) fail_invalid_type(v.begin().value(), "unit");
    } else {
        fail_invalid_type(v, "string or map");
    }
}

// The name of a value that check_enum accepted.
std::string_view enum_name(const SecureJson& v) {
    // Needs a value that passed check_enum: anything but a string is taken to be an object with
    // one member.
    if (v.is_string()) return view_of(v);
    return v.begin().key();
}

void check_length(const SecureJson& v, const FieldSpec& f) {
    // The limit counts bytes, not characters, so text outside ASCII reaches it sooner. A limit of
    // 0 means none, and a value of exactly maxBytes still passes.
    if (f.maxBytes != 0 && view_of(v).size() > f.maxBytes)
        fail_message(backquoted(f.key) + " exceeds the " + format_byte_size(f.maxBytes) + " input limit");
}

// Checks one present value; false when it means "not given" (an optional null).
bool check_value(const SecureJson& v, const FieldSpec& f) {
    switch (f.kind) {
        case FieldKind::RequiredString:
            // Null is no string, so a required field given as null fails here as a wrong type, not
            // later as a missing field.
            expect_string(v);
            check_length(v, f);
            return true;
        case FieldKind::OptionalString:
            // An explicit null on an optional field is the same as leaving it out: the caller
            // keeps its nullptr and the record gets no value.
            if (v.is_null()) return false;
            expect_string(v);
            check_length(v, f);
            return true;
        case FieldKind::OptionalBool:
            if (v.is_null()) return false;
            if (!v.is_boolean()) fail_invalid_type(v, "a boolean");
            return true;
        case FieldKind::OptionalStringList:
            if (v.is_null()) return false;
            if (!v.is_array()) fail_invalid_type(v, "a sequence");
            // The list itself may be null, but an entry may not. maxBytes is not applied to the
            // entries.
            for (const auto& e : v) expect_string(e);
            return true;
        case FieldKind::AttachmentSelector:
            // A number must be stored as an unsigned integer, so -1 and 1.5 are refused with the
            // same message as a boolean. Whether the index matches an attachment is not decided
            // here.
            if (!v.is_number_unsigned() && !v.is_string()) fail_message(std::string(kSelectorMismatch));
            return true;
        case FieldKind::RequestType:
            check_enum(v, kRequestTypes);
            return true;
        case FieldKind::OptionalRequestStatus:
            if (v.is_null()) return false;
            check_enum(v, kRequestStatuses);
            return true;
    }
    return false;
}

// The checked values of a record's fields, in field order; nullptr for a
// field not given. Members are visited in ascending key order (the object is
// a sorted map), so the first problem met is the one reported.
std::vector<const SecureJson*> read_fields(const SecureJson* args, RecordSpec spec) {
    // Stands in for absent arguments, so a call without them takes the same path as one with {}:
    // it passes when the table has no required field and otherwise reports the first one missing.
    static const SecureJson kEmpty = SecureJson::object();
    const SecureJson& object = args ? *args : kEmpty;
    std::vector<const SecureJson*> values(spec.size(), nullptr);
    std::vector<bool> present(spec.size(), false);
    // All checks run inside read_wire, so that a failure from any depth comes back as one text and
    // leaves as one usage error. The results go into values by reference; the returned 0 is not
    // used.
    auto run = [&] {
        if (!object.is_object()) fail_invalid_type(object, "a map");
        for (auto it = object.begin(); it != object.end(); ++it) {
            const std::string_view key = it.key();
            std::size_t i = 0;
            while (i < spec.size() && spec[i].key != key) ++i;
            // No table entry has this key. It is refused, not ignored, in line with
            // additionalProperties being false in the schema.
            if (i == spec.size()) {
                std::vector<std::string_view> keys;
                for (const auto& f : spec) keys.push_back(f.key);
                fail_message("unknown field " + backquoted(key) + ", expected " + expected_list(keys));
            }
            present[i] = true;
            // The pointer is stored only for a value that counts as given. It points into the
            // arguments, so they must outlive the returned vector.
            if (check_value(it.value(), spec[i])) values[i] = &it.value();
        }
        // Runs after the members, in table order: {"bogus": 1} for a record that needs assetId is
        // reported as an unknown field, not as a missing one.
        for (std::size_t i = 0; i < spec.size(); ++i) {
            if (is_required(spec[i].kind) && !present[i]) api::fail_missing_field(spec[i].key);
        }
        return 0;
    };
    auto outcome = api::read_wire(run);
    if (!outcome) throw CliError::usage("Invalid arguments: " + outcome.error());
    return values;
}

// Readers of checked values; none but the secret is a secret.
std::string text(const SecureJson* v) { return text_of(*v); }
// An empty string is a given value, not an absent one; updates depend on this to tell "clear the
// website" from "leave it alone".
std::optional<std::string> opt_text(const SecureJson* v) {
    if (!v) return std::nullopt;
    return text_of(*v);
}
// Hands out a view instead of another copy of the text, as used for the instructions and the
// secret. The JSON has to stay alive and unchanged while the view is in use.
std::optional<std::string_view> opt_view(const SecureJson* v) {
    if (!v) return std::nullopt;
    return view_of(*v);
}
std::optional<bool> opt_flag(const SecureJson* v) {
    if (!v) return std::nullopt;
    return v->get<bool>();
}
std::optional<std::vector<std::string>> opt_list(const SecureJson* v) {
    if (!v) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) out.push_back(text_of(e));
    return out;
}

// The search has no end test: it relies on check_enum having accepted the value against this same
// table. "dns_verification" stops at index 2, which is cast to the enum.
template <class E, std::size_t N>
E enum_value(const SecureJson* v, const std::array<std::string_view, N>& names) {
    const std::string_view name = enum_name(*v);
    std::size_t i = 0;
    while (names[i] != name) ++i;
    return static_cast<E>(i);
}

// Describes what check_value accepts for the kind, with null offered where it means "not given".
// maxBytes is not part of the schema, so a client learns of that limit only from the error. The
// $ref targets are supplied by tool_input_schema.
json field_schema(const FieldSpec& f) {
    json s;
    switch (f.kind) {
        case FieldKind::RequiredString: s = {{"type", "string"}}; break;
        case FieldKind::OptionalString: s = {{"type", json::array({"string", "null"})}}; break;
        case FieldKind::OptionalBool: s = {{"type", json::array({"boolean", "null"})}}; break;
        case FieldKind::OptionalStringList:
            s = {{"type", json::array({"array", "null"})}, {"items", {{"type", "string"}}}};
            break;
        case FieldKind::AttachmentSelector: s = {{"$ref", "#/$defs/AttachmentSelector"}}; break;
        case FieldKind::RequestType: s = {{"$ref", "#/$defs/RequestType"}}; break;
        case FieldKind::OptionalRequestStatus:
            s = {{"anyOf", json::array({{{"$ref", "#/$defs/RequestStatus"}}, {{"type", "null"}}})}};
            break;
    }
    // Fields with an empty description get no description member at all.
    if (!f.description.empty()) s["description"] = f.description;
    return s;
}

json enum_schema(std::span<const std::string_view> names) {
    json values = json::array();
    for (auto n : names) values.push_back(n);
    return {{"type", "string"}, {"enum", std::move(values)}};
}

// Field tables, in declaration order.
constexpr FieldSpec kAssetFields[] = {{"assetId", FieldKind::RequiredString, "Stable asset id from search_assets."}};
constexpr FieldSpec kSearchFields[] = {
    {"query", FieldKind::OptionalString,
     "Text matched against asset name, website, instructions and attachment names. Omit to list everything."},
    {"teamId", FieldKind::OptionalString, "Restrict to one team id (from list_teams)."},
};
constexpr FieldSpec kExportFields[] = {
    {"assetId", FieldKind::RequiredString, ""},
    {"attachment", FieldKind::AttachmentSelector, "1-based index or exact attachment name."},
    {"filename", FieldKind::OptionalString,
     "Optional file name inside the export directory (sanitized to a single path component)."},
};
constexpr FieldSpec kRequestAccessFields[] = {
    {"assetId", FieldKind::RequiredString, ""},
    {"type", FieldKind::RequestType, ""},
    {"domain", FieldKind::OptionalString, "Domain for dns_verification requests."},
    {"businessHoursOnly", FieldKind::OptionalBool, "For time_delay: count the delay only during business hours."},
};
constexpr FieldSpec kListRequestsFields[] = {{"status", FieldKind::OptionalRequestStatus, ""}};
// Both fields are optional to the checks, so neither or both can arrive in the record; the table
// cannot express the choice between them.
constexpr FieldSpec kVerifyDnsFields[] = {
    {"assetId", FieldKind::OptionalString,
     "Asset id (from search_assets); checks that asset's pending DNS request. Pass this or requestId, not both."},
    {"requestId", FieldKind::OptionalString,
     "Access request id (from request_access or list_access_requests). Pass this or assetId, not both."},
};
// The fourth value of an entry is the byte limit that check_length enforces, here on the
// instructions and the secret.
constexpr FieldSpec kCreateFields[] = {
    {"teamId", FieldKind::RequiredString, ""},
    {"name", FieldKind::RequiredString, ""},
    {"website", FieldKind::OptionalString, ""},
    {"instructionsMarkdown", FieldKind::OptionalString, "Recovery guide as Markdown (CommonMark + strikethrough).",
     kMaxInstructionsBytes},
    {"secret", FieldKind::OptionalString, "", kMaxSecretBytes},
    {"attachFiles", FieldKind::OptionalStringList,
     "Local file paths to attach; each must be inside the server's attach root."},
};
// Entries 4 and 5 are the ones read as views, so inserting a field before them shifts the indexes
// used in UpdateArgs::deserialize. A secret together with clearSecret passes these checks.
constexpr FieldSpec kUpdateFields[] = {
    {"assetId", FieldKind::RequiredString, ""},
    {"expectedUpdatedAt", FieldKind::RequiredString,
     "The asset's updatedAt from get_asset; the update fails with code conflict if it moved."},
    {"name", FieldKind::OptionalString, ""},
    {"website", FieldKind::OptionalString, "Empty string clears the website."},
    {"instructionsMarkdown", FieldKind::OptionalString, "Replaces the recovery guide; empty string clears it.",
     kMaxInstructionsBytes},
    {"secret", FieldKind::OptionalString, "", kMaxSecretBytes},
    {"clearSecret", FieldKind::OptionalBool, ""},
    {"attachFiles", FieldKind::OptionalStringList, ""},
    {"removeAttachments", FieldKind::OptionalStringList, "Exact names of attachments to remove."},
};

}  // namespace

// The value is used as an index without a bounds test, so it must be one of the enumerators that
// has a name in the table.
std::string_view request_type_name(RequestType t) { return kRequestTypes[static_cast<std::size_t>(t)]; }
std::string_view request_status_name(RequestStatus s) { return kRequestStatuses[static_cast<std::size_t>(s)]; }

// Builds one object schema from a field table, so a change to a table changes the schema and the
// checks at once.
json tool_input_schema(RecordSpec record) {
    json properties = json::object();
    json required = json::array();
    json defs = json::object();
    for (const auto& f : record) {
        properties[std::string(f.key)] = field_schema(f);
        if (is_required(f.kind)) required.push_back(f.key);
        // A shared definition is added only when a field refers to it, so that no $ref is left
        // without a target. A second field of the same kind would just write the same definition
        // again.
        if (f.kind == FieldKind::AttachmentSelector) {
            defs["AttachmentSelector"] = {
                {"anyOf", json::array({{{"type", "integer"},
                                        {"format", "uint64"},
                                        {"minimum", 0},
                                        {"description", "1-based index as listed by get_asset."}},
                                       {{"type", "string"}, {"description", "Exact attachment name."}}})}};
        } else if (f.kind == FieldKind::RequestType) {
            defs["RequestType"] = enum_schema(kRequestTypes);
        } else if (f.kind == FieldKind::OptionalRequestStatus) {
            defs["RequestStatus"] = enum_schema(kRequestStatuses);
        }
    }
    json schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
    // Left out when empty, as for the search fields, which are all optional; $defs is treated the
    // same way.
    if (!required.empty()) schema["required"] = std::move(required);
    if (!defs.empty()) schema["$defs"] = std::move(defs);
    return schema;
}

// An empty table gives a schema with no properties, which allows no members because
// additionalProperties is false.
RecordSpec NoArgs::spec() { return {}; }
RecordSpec AssetArgs::spec() { return kAssetFields; }
RecordSpec SearchArgs::spec() { return kSearchFields; }
RecordSpec ExportArgs::spec() { return kExportFields; }
RecordSpec RequestAccessArgs::spec() { return kRequestAccessFields; }
RecordSpec ListRequestsArgs::spec() { return kListRequestsFields; }
RecordSpec VerifyDnsArgs::spec() { return kVerifyDnsFields; }
RecordSpec CreateArgs::spec() { return kCreateFields; }
RecordSpec UpdateArgs::spec() { return kUpdateFields; }

AssetArgs AssetArgs::deserialize(const SecureJson* args) {
    auto v = read_fields(args, spec());
    // Required entries are never nullptr once read_fields has returned, so they are dereferenced
    // without a test.
    return {text(v[0])};
}

SearchArgs SearchArgs::deserialize(const SecureJson* args) {
    auto v = read_fields(args, spec());
    return {opt_text(v[0]), opt_text(v[1])};
}

ExportArgs ExportArgs::deserialize(const SecureJson* args) {
    auto v = read_fields(args, spec());
    ExportArgs a;
    a.assetId = text(v[0]);
    // Only strings and unsigned integers get past check_value, so the other branch can read a
    // number outright. The JSON type decides: "2" is an attachment name, 2 is an index.
    if (v[1]->is_string()) {
        a.attachment.value = text(v[1]);
    } else {
        a.attachment.value = v[1]->get<std::uint64_t>();
    }
    a.filename = opt_text(v[2]);
    return a;
}

RequestAccessArgs RequestAccessArgs::deserialize(const SecureJson* args) {
    auto v = read_fields(args, spec());
    // The values fill the record by position, so this order must match the order in which its
    // members are declared.
    return {text(v[0]), enum_value<RequestType>(v[1], kRequestTypes), opt_text(v[2]), opt_flag(v[3])};
}

ListRequestsArgs ListRequestsArgs::deserialize(const SecureJson* args) {
    auto v = read_fields(args, spec());
    ListRequestsArgs a;
    // A null or absent status leaves the member as the record initialises it.
    if (v[0]) a.status = enum_value<RequestStatus>(v[0], kRequestStatuses);
    return a;
}

VerifyDnsArgs VerifyDnsArgs::deserialize(const SecureJson* args) {
    auto v = read_fields(args, spec());
    return {opt_text(v[0]), opt_text(v[1])};
}

CreateArgs CreateArgs::deserialize(const SecureJson* args) {
    auto v = read_fields(args, spec());
    // Entries 3 and 4, the instructions and the secret, are read as views; the others are read
    // into strings and a list of strings.
    return {text(v[0]), text(v[1]), opt_text(v[2]), opt_view(v[3]), opt_view(v[4]), opt_list(v[5])};
}

UpdateArgs UpdateArgs::deserialize(const SecureJson* args) {
    auto v = read_fields(args, spec());
    // An update keeps absent and empty apart for the optional texts: without "website" entry 3
    // gives no value, while "website": "" gives an empty string, which the table describes as
    // clearing it.
    return {text(v[0]),     text(v[1]),     opt_text(v[2]), opt_text(v[3]), opt_view(v[4]),
            opt_view(v[5]), opt_flag(v[6]), opt_list(v[7]), opt_list(v[8])};
}

}  // namespace qvl::mcp
