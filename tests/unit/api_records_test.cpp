// The service's JSON records: tables of answers in object and array form with
// the exact reader texts, and the exact bytes of the bodies we write.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/lease_calls.hpp"
#include "api/records.hpp"

namespace qvl::api {
namespace {

// A record is read from an answer parsed with duplicate marking, or, for
// answers that carry secrets, from the answer's bytes by the program's own
// reader.
struct Reader {
    // Set for answers read from a parsed value. Secure readers leave it null, and calling a null
    // std::function throws std::bad_function_call, so a caller has to look at secure first.
    std::function<std::string(const json&)> plain;
    // Takes the raw text, because the secure parse is part of what is being tested. The default of
    // nullptr lets a Reader be made from the plain function alone, as reader() does, and marks it
    // as a plain one.
    std::function<std::string(std::string_view)> secure = nullptr;
};

// "" when the reader accepts the value, else its failure text.
template <class T>
std::string outcome(const Parsed<T>& p) {
    // Success and an empty failure text look the same here, so a reader that failed with an empty
    // error would pass a row that expects acceptance.
    return p ? std::string() : p.error();
}

// Works for a type with a static deserialize that takes a json value and returns a Parsed. Lists
// that are read by free functions, such as read_asset_list, need a Reader written out by hand.
template <class R>
Reader reader() {
    return {[](const json& v) { return outcome(R::deserialize(v)); }};
}

// Runs the whole secure path: the text is copied into secret bytes, parsed by the own parser and
// handed to the identity reader. Duplicate marking isn't requested in this call, and no identity
// row below repeats a key.
std::string secure_identity(std::string_view text) {
    return outcome(IdentityResponse::deserialize(parse_secure_answer(secret_bytes(text))));
}

// One row of a table. The strings are pointers to literals, so a row can be copied freely. For a
// plain reader the input must be well-formed JSON, since these tables test how values are read and
// not how text is parsed.
struct Case {
    const char* what;
    Reader read;
    const char* input;
    const char* want;  // "" = accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what << ": " << c.input; }

// Holds no state of its own; the four tables below are instantiated on it and share the single
// test body.
class RecordTable : public ::testing::TestWithParam<Case> {};

// The whole failure text is compared, so a change of wording, quoting or number format in a reader
// fails a row even if the value is still refused.
TEST_P(RecordTable, ReadsOrRefusesWithTheExactText) {
    const Case& c = GetParam();
    // This check comes before any use of plain, which is null in the secure readers. The return
    // keeps such a row away from the nlohmann parse below.
    if (c.read.secure) {
        EXPECT_EQ(c.read.secure(c.input), c.want) << c.what << " " << c.input;
        return;
    }
    // An ordinary nlohmann parse would fold a repeated key into its last value, and rows such as
    // the one expecting "duplicate field `secret`" could not be met. The marking keeps the
    // repetition visible to the reader.
    json v = parse_marking_duplicates(c.input);
    // A typing error in a row's JSON stops here, instead of showing up as a puzzling mismatch of
    // reader texts.
    ASSERT_FALSE(v.is_discarded()) << c.input;
    EXPECT_EQ(c.read.plain(v), c.want) << c.what << " " << c.input;
}

// These constants stand above the tables that copy them into rows. Objects at namespace scope in
// one file are initialized in the order of their definition, so they are ready by then.
const Reader kAsset = reader<Asset>();
// The answer is a bare list and is read by a free function, so there is no record type to give to
// reader().
const Reader kAssets{[](const json& v) { return outcome(read_asset_list(v)); }};
const Reader kSecret = reader<SecretResponse>();
const Reader kViewer = reader<ViewerAccess>();
// With plain null, a row using this goes through the secure branch of the test.
const Reader kIdentity{nullptr, secure_identity};
const Reader kWhoami = reader<Whoami>();
const Reader kRequests = reader<AccessRequestList>();
const Reader kRecipients = reader<Recipients>();
const Reader kLimits = reader<MetaLimits>();
const Reader kUser = reader<UserSummary>();
const Reader kToken = reader<WhoamiToken>();
const Reader kRequest = reader<AccessRequest>();
const Reader kTeams{[](const json& v) { return outcome(read_team_list(v)); }};
const Reader kDevice = reader<DeviceAuthorization>();
const Reader kUnlock = reader<UnlockRequestCreated>();
const Reader kKeyring = reader<UnlockRequestKeyring>();
// A method is read inside an identity answer.
const Reader kMethod{nullptr, [](std::string_view method) {
                         // The wrapping is the smallest identity that reads without failure, so a
                         // refusal comes from the method itself. For example {"kind":null} becomes
                         // {"identity":{"id":"i","publicKey":"p","unlockMethods":[{"kind":null}]}}.
                         // The view is turned into a std::string because the two can't be joined
                         // with + directly.
                         return secure_identity(R"({"identity":{"id":"i","publicKey":"p","unlockMethods":[)" +
                                                std::string(method) + "]}}");
                     }};

// A userId may be a string or an object. When neither form fits, the text doesn't say why, so
// null, a number and an object without id all give this one. The separate user member has a single
// form and names the type it found.
const char* const kCreatorText = "data did not match any variant of untagged enum CreatorRef";

// A wrong type in a present member outranks a missing one: with id absent and hasSecret null, the
// type error is reported. 2^63 still parses as an unsigned integer but is too large for i64, so it
// is an "invalid value"; 2^64 fits no 64-bit integer, becomes a double and is an "invalid type",
// as is 1e3, printed as 1000.0. Null and absent differ: user may be null, but attachments and
// canView may not. Tests are named by index because GoogleTest names can't hold spaces, so a row
// put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Assets, RecordTable,
    ::testing::Values(
        Case{"minimal asset", kAsset, R"({"id":"a","teamId":"t","name":"n"})", ""},
        Case{"missing id first", kAsset, R"({"teamId":"t"})", "missing field `id`"},
        Case{"missing name", kAsset, R"({"id":"a","teamId":"t"})", "missing field `name`"},
        Case{"type before missing", kAsset, R"({"teamId":"t","name":"n","hasSecret":null})",
             "invalid type: null, expected a boolean"},
        Case{"userId null", kAsset, R"({"id":"a","teamId":"t","name":"n","userId":null})", kCreatorText},
        Case{"userId number", kAsset, R"({"id":"a","teamId":"t","name":"n","userId":5})", kCreatorText},
        Case{"userId object without id", kAsset, R"({"id":"a","teamId":"t","name":"n","userId":{"name":"x"}})",
             kCreatorText},
        Case{"user as string", kAsset, R"({"id":"a","teamId":"t","name":"n","user":"u"})",
             "invalid type: string \"u\", expected struct Creator"},
        Case{"user null", kAsset, R"({"id":"a","teamId":"t","name":"n","user":null})", ""},
        Case{"attachments null", kAsset, R"({"id":"a","teamId":"t","name":"n","attachments":null})",
             "invalid type: null, expected a sequence"},
        Case{"attachment type null", kAsset,
             R"({"id":"a","teamId":"t","name":"n","attachments":[{"name":"f","size":1,"type":null}]})",
             "invalid type: null, expected a string"},
        Case{"attachment negative size", kAsset,
             R"({"id":"a","teamId":"t","name":"n","attachments":[{"name":"f","size":-1}]})",
             "invalid value: integer `-1`, expected u64"},
        Case{"attachment fractional size", kAsset,
             R"({"id":"a","teamId":"t","name":"n","attachments":[{"name":"f","size":1.5}]})",
             "invalid type: floating point `1.5`, expected u64"},
        Case{"attachment exponent size", kAsset,
             R"({"id":"a","teamId":"t","name":"n","attachments":[{"name":"f","size":1e3}]})",
             "invalid type: floating point `1000.0`, expected u64"},
        Case{"attachment size 2^64", kAsset,
             R"({"id":"a","teamId":"t","name":"n","attachments":[{"name":"f","size":18446744073709551616}]})",
             "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        Case{"payloadVersion 2^63", kAsset, R"({"id":"a","teamId":"t","name":"n","payloadVersion":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{"payloadVersion 2.0", kAsset, R"({"id":"a","teamId":"t","name":"n","payloadVersion":2.0})",
             "invalid type: floating point `2.0`, expected i64"},
        Case{"key in other case", kAsset, R"({"ID":"a","teamId":"t","name":"n"})", "missing field `id`"},
        Case{"canView null", kAsset, R"({"id":"a","teamId":"t","name":"n","viewerAccess":{"canView":null}})",
             "invalid type: null, expected a boolean"},
        Case{"viewerAccess string", kAsset, R"({"id":"a","teamId":"t","name":"n","viewerAccess":"x"})",
             "invalid type: string \"x\", expected struct ViewerAccess"},
        Case{"array asset too short", kAsset, R"(["a","t"])", "invalid length 2, expected struct Asset with 15 elements"},
        Case{"asset as null", kAsset, "null", "invalid type: null, expected struct Asset"},
        Case{"listing as object", kAssets, R"({"assets":[]})", "invalid type: map, expected a sequence"},
        Case{"listing one bad", kAssets, R"([{"id":"a","teamId":"t","name":"n"},{"id":"b"}])",
             "missing field `teamId`"},
        Case{"empty pending request", kViewer, R"({"pendingRequest":{}})", "missing field `id`"},
        Case{"pending without type", kViewer, R"({"pendingRequest":{"id":"r"}})", "missing field `requestType`"},
        Case{"decision without status", kViewer, R"({"latestDecision":{"id":"r"}})", "missing field `status`"},
        Case{"empty secret answer", kSecret, "{}", ""},
        Case{"secret as array", kSecret, "[]", "invalid type: sequence, expected struct SecretResponse"},
        Case{"secret repeated member", kSecret, R"({"secret":"a","secret":"b"})", "duplicate field `secret`"},
        Case{"attachment repeated member", kSecret, R"({"attachments":[{"name":"a","size":1,"size":2}]})",
             "duplicate field `size`"},
        Case{"attachment without size", kSecret, R"({"attachments":[{"name":"a","ciphertext":null}]})",
             "missing field `size`"},
        Case{"integrity without commitment", kSecret, R"({"integrity":{"salt":"s"}})", "missing field `commitment`"},
        Case{"notificationSent null", kSecret, R"({"notificationSent":null})",
             "invalid type: null, expected a boolean"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Array forms are read by position, and optional members at the end may be left off: a user of
// three elements accepts ["u","e"] but not ["u"], which lacks the required email. Too many
// elements is a different text from too few. For an unlock method in array form the kind is taken
// off before counting, so ["passphrase"] has length 0 and ["passphrase","w","x"] has length 2. An
// unknown kind is accepted whatever else it holds, while a missing or null kind is refused. Limits
// accept the largest u64, 18446744073709551615, and have no required member.
INSTANTIATE_TEST_SUITE_P(
    Accounts, RecordTable,
    ::testing::Values(
        Case{"identity empty object", kIdentity, "{}", ""},
        Case{"identity [null]", kIdentity, "[null]", ""},
        Case{"identity []", kIdentity, "[]", "invalid length 0, expected struct IdentityResponse with 1 element"},
        Case{"identity [null,null]", kIdentity, "[null,null]", "invalid length 2, expected fewer elements in array"},
        Case{"identity as string", kIdentity, R"({"identity":"x"})", "invalid type: string \"x\", expected struct Identity"},
        Case{"identity without publicKey", kIdentity, R"({"identity":{"id":"i"}})", "missing field `publicKey`"},
        Case{"identity array short", kIdentity, R"({"identity":["i"]})",
             "invalid length 1, expected struct Identity with 5 elements"},
        Case{"identity array full", kIdentity, R"({"identity":["i","p",null,null,[]]})", ""},
        Case{"identity array six", kIdentity, R"({"identity":["i","p",null,null,[],1]})",
             "invalid length 6, expected fewer elements in array"},
        Case{"unlockMethods null", kIdentity, R"({"identity":{"id":"i","publicKey":"p","unlockMethods":null}})",
             "invalid type: null, expected a sequence"},
        Case{"wrappedIdentity number", kIdentity, R"({"identity":{"id":"i","publicKey":"p","wrappedIdentity":1}})",
             "invalid type: integer `1`, expected a string"},
        Case{"method unknown kind", kMethod, R"({"kind":"Passphrase","x":[1]})", ""},
        Case{"method without kind", kMethod, R"({"wrappedIdentity":"w"})", "missing field `kind`"},
        Case{"method kind null", kMethod, R"({"kind":null})", "invalid type: null, expected variant identifier"},
        Case{"passphrase without wrapped", kMethod, R"({"kind":"passphrase"})", "missing field `wrappedIdentity`"},
        Case{"method as string", kMethod, R"("passphrase")",
             "invalid type: string \"passphrase\", expected internally tagged enum UnlockMethod"},
        Case{"security key minimal", kMethod,
             R"({"kind":"security_key","id":"1","credentialId":"c","rpId":"r","prfSalt":"s","wrapperRecipient":"w",)"
             R"("methodTag":"m","wrappedIdentity":"x"})",
             ""},
        Case{"security key two missing", kMethod, R"({"kind":"security_key","id":"1"})",
             "missing field `credentialId`"},
        Case{"security key label null", kMethod,
             R"({"kind":"security_key","id":"1","label":null,"credentialId":"c","rpId":"r","prfSalt":"s",)"
             R"("wrapperRecipient":"w","methodTag":"m","wrappedIdentity":"x"})",
             "invalid type: null, expected a string"},
        Case{"passphrase array", kMethod, R"(["passphrase","w"])", ""},
        Case{"passphrase array short", kMethod, R"(["passphrase"])",
             "invalid length 0, expected struct variant UnlockMethod::Passphrase with 1 element"},
        Case{"passphrase array long", kMethod, R"(["passphrase","w","x"])",
             "invalid length 2, expected 1 element in sequence"},
        Case{"whoami null", kWhoami, "null", "invalid type: null, expected struct Whoami"},
        Case{"whoami without token", kWhoami, R"({"user":{"id":"u","email":"e"}})", "missing field `token`"},
        Case{"whoami token null", kWhoami, R"({"user":{"id":"u","email":"e"},"token":null})",
             "invalid type: null, expected struct WhoamiToken"},
        Case{"user without email", kUser, R"({"id":"u","name":null})", "missing field `email`"},
        Case{"user array", kUser, R"(["u","e"])", ""},
        Case{"user array short", kUser, R"(["u"])", "invalid length 1, expected struct UserSummary with 3 elements"},
        Case{"token teamIds empty", kToken, R"({"id":"t","name":"n","scope":"read","teamIds":[],"expiresAt":"x"})", ""},
        Case{"token teamIds null", kToken, R"({"id":"t","name":"n","scope":"read","teamIds":null,"expiresAt":"x"})",
             "invalid type: null, expected a sequence"},
        Case{"token teamIds number", kToken, R"({"id":"t","name":"n","scope":"read","teamIds":[1],"expiresAt":"x"})",
             "invalid type: integer `1`, expected a string"},
        Case{"requests empty object", kRequests, "{}", ""},
        Case{"requests null", kRequests, R"({"requests":null})", "invalid type: null, expected a sequence"},
        Case{"request bool as string", kRequest,
             R"({"id":"r","assetId":"a","status":"s","requestType":"t","businessHoursOnly":"true"})",
             "invalid type: string \"true\", expected a boolean"},
        Case{"request four strings", kRequest, R"(["r","a","s","t"])", ""},
        Case{"request three strings", kRequest, R"(["r","a","s"])",
             "invalid length 3, expected struct AccessRequest with 10 elements"},
        Case{"limits partial", kLimits, R"({"maxFileBytes":5})", ""},
        Case{"limits max", kLimits, R"({"maxFileBytes":18446744073709551615})", ""},
        Case{"limits negative", kLimits, R"({"maxFileBytes":-1})", "invalid value: integer `-1`, expected u64"},
        Case{"limits string", kLimits, R"({"maxAttachments":"5"})", "invalid type: string \"5\", expected u64"},
        Case{"limits null", kLimits, R"({"maxAttachments":null})", "invalid type: null, expected u64"},
        Case{"limits two", kLimits, "[1,2]", ""},
        Case{"limits six", kLimits, "[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
        Case{"team repeated key", kTeams, R"([{"id":"a","id":"b","name":"n"}])", "duplicate field `id`"},
        Case{"team without name", kTeams, R"([{"id":"a","role":null}])", "missing field `name`"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A recipient without a kind is a user, but a null kind is refused. After that the kind decides
// which members are required, and an empty string or null counts as missing. With both keyring
// members absent, keyringId is the one named. An unknown kind is refused by name, even next to a
// valid user, and before its absent publicKey matters; the match is case-sensitive, so "User" is
// unknown. These texts are shown to a person and don't follow the wording of the type errors.
INSTANTIATE_TEST_SUITE_P(
    Recipients, RecordTable,
    ::testing::Values(
        Case{"user without kind", kRecipients, R"({"recipients":[{"userId":"u","publicKey":"p"}],"fingerprint":"f"})",
             ""},
        Case{"kind null", kRecipients, R"({"recipients":[{"kind":null,"userId":"u","publicKey":"p"}],"fingerprint":"f"})",
             "invalid type: null, expected a string"},
        Case{"userId null", kRecipients, R"({"recipients":[{"userId":null,"publicKey":"p"}],"fingerprint":"f"})",
             "a user recipient has no userId"},
        Case{"keyring empty identity", kRecipients,
             R"({"recipients":[{"kind":"keyring","keyringId":"k","keyringIdentityId":"","publicKey":"p"}],)"
             R"("fingerprint":"f"})",
             "a keyring recipient has no keyringIdentityId"},
        Case{"keyring both missing", kRecipients,
             R"({"recipients":[{"kind":"keyring","userId":"u","publicKey":"p"}],"fingerprint":"f"})",
             "a keyring recipient has no keyringId"},
        Case{"kind team", kRecipients,
             R"({"recipients":[{"userId":"u","publicKey":"p"},{"kind":"team"}],"fingerprint":"f"})",
             "the server listed a recipient of kind \"team\", which this qvl version can't encrypt to. Upgrade qvl."},
        Case{"kind User", kRecipients, R"({"recipients":[{"kind":"User"}],"fingerprint":"f"})",
             "the server listed a recipient of kind \"User\", which this qvl version can't encrypt to. Upgrade qvl."},
        Case{"recipients object", kRecipients, R"({"recipients":{},"fingerprint":"f"})",
             "invalid type: map, expected a sequence"},
        Case{"no fingerprint", kRecipients, R"({"recipients":[]})", "missing field `fingerprint`"},
        Case{"missingUserIds null", kRecipients, R"({"recipients":[],"fingerprint":"f","missingUserIds":null})",
             "invalid type: null, expected a sequence"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Unknown members are ignored, but 5.0 is not taken as the integer 5. The keyring of an unlock
// request may be null, or left off the end of the array form, where six elements are enough.
// Inside a keyring, kind may be absent but not null, and label must be a string.
INSTANTIATE_TEST_SUITE_P(
    SignIn, RecordTable,
    ::testing::Values(
        Case{"device extra key", kDevice,
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","verificationUriComplete":"c","interval":5,)"
             R"("expiresIn":600,"more":{}})",
             ""},
        Case{"device without complete", kDevice,
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","interval":5,"expiresIn":600})",
             "missing field `verificationUriComplete`"},
        Case{"device interval 5.0", kDevice,
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","verificationUriComplete":"c","interval":5.0,)"
             R"("expiresIn":600})",
             "invalid type: floating point `5.0`, expected u64"},
        Case{"device interval -5", kDevice,
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","verificationUriComplete":"c","interval":-5,)"
             R"("expiresIn":600})",
             "invalid value: integer `-5`, expected u64"},
        Case{"device array short", kDevice, R"(["d","u"])",
             "invalid length 2, expected struct DeviceAuthorization with 6 elements"},
        Case{"unlock keyring null", kUnlock,
             R"({"requestId":"r","purpose":"personal","expiresAt":"e","expiresIn":1,"interval":1,"identityId":"i",)"
             R"("keyring":null})",
             ""},
        Case{"unlock six elements", kUnlock, R"(["r","personal","e",1,1,"i"])", ""},
        Case{"unlock without identityId", kUnlock,
             R"({"requestId":"r","purpose":"personal","expiresAt":"e","expiresIn":1,"interval":1})",
             "missing field `identityId`"},
        Case{"unlock keyring string", kUnlock,
             R"({"requestId":"r","purpose":"keyring","expiresAt":"e","expiresIn":1,"interval":1,"identityId":"i",)"
             R"("keyring":"k"})",
             "invalid type: string \"k\", expected struct UnlockRequestKeyring"},
        Case{"keyring minimal", kKeyring, R"({"id":"k","label":"l","teamId":"t","currentGenerationId":"g"})", ""},
        Case{"keyring label null", kKeyring,
             R"({"id":"k","label":null,"teamId":"t","currentGenerationId":"g"})",
             "invalid type: null, expected a string"},
        Case{"keyring kind null", kKeyring,
             R"({"id":"k","label":"l","kind":null,"teamId":"t","currentGenerationId":"g"})",
             "invalid type: null, expected a string"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ApiRecords, AssetFieldsAndWrittenForm) {
    // Parsed without duplicate marking on purpose: the repeated id then collapses to its last
    // value before the reader sees it. The same answer parsed with marking would be another case,
    // as the repeated-member rows above show.
    auto a = Asset::deserialize(json::parse(
        R"({"id":"a","teamId":"t","name":"n","userId":{"id":"u","email":"e@x"},"future":[1],"id":"a2",)"
        R"("attachments":[{"name":"f","size":0}],"payloadVersion":-1,"viewerAccess":null})"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->id, "a2") << "a repeated key keeps its last value";
    EXPECT_EQ(a->userId.id(), "u");
    // There is no user member and the userId object carries no name, so the label falls to its
    // email and not to the bare id "u".
    EXPECT_EQ(a->creator_label(), "e@x");
    // An absent type reads as an empty string, though the table above refuses a null one.
    EXPECT_EQ(a->attachments[0].type, "");
    // Null reads as no access record at all; the empty object further down reads as a record with
    // defaults.
    EXPECT_FALSE(a->viewerAccess.has_value());
    // The written form holds all 15 members of the record, with null or false where the answer had
    // nothing, and drops the unknown "future". Keys come out sorted because nlohmann's json keeps
    // objects in a sorted map. The creator stays in its object form and gains a null name.
    EXPECT_EQ(a->to_json().dump(),
              R"({"attachments":[{"name":"f","size":0,"type":""}],"createdAt":null,"hasSecret":false,"id":"a2",)"
              R"("instructions":null,"name":"n","needsMigration":false,"needsReencryption":false,"payloadVersion":-1,)"
              R"("teamId":"t","updatedAt":null,"user":null,"userId":{"email":"e@x","id":"u","name":null},)"
              R"("viewerAccess":null,"website":null})");

    auto bare = Asset::deserialize(json::parse(R"({"id":"a","teamId":"t","name":"n","viewerAccess":{}})"));
    ASSERT_TRUE(bare);
    // An absent creator is an empty id, and it is written back as an empty string and not as null.
    EXPECT_EQ(bare->userId.id(), "");
    EXPECT_EQ(bare->to_json()["userId"], "");
    // The static to_json accepts the optional field as it stands, so the caller needn't unwrap it.
    EXPECT_EQ(ViewerAccess::to_json(bare->viewerAccess).dump(),
              R"({"canView":false,"isRecipient":false,"latestDecision":null,"pendingRequest":null,"reason":null,)"
              R"("role":null})");

    ViewerAccess va;
    // Filled by position: id, requestType, two optionals, then the DNS record "v" and the DNS
    // domain "d". The two strings differ so that swapping them, here or in the writer, shows in
    // the text below.
    va.pendingRequest = PendingRequest{"r", "dns_verification", std::nullopt, std::nullopt, "v", "d"};
    va.latestDecision = LatestDecision{"r0", "denied", std::nullopt};
    EXPECT_EQ(ViewerAccess::to_json(va)["pendingRequest"].dump(),
              R"({"delayExpiresAt":null,"dnsDomain":"d","dnsRecord":"v","id":"r","requestType":"dns_verification",)"
              R"("status":null})");
    EXPECT_EQ(ViewerAccess::to_json(va)["latestDecision"].dump(), R"({"id":"r0","resolvedAt":null,"status":"denied"})");
}

TEST(ApiRecords, SecretAndRecipientValues) {
    auto s = SecretResponse::deserialize(parse_marking_duplicates(
        R"({"secret":null,"attachments":[{"name":"a","size":3}],"integrity":{"salt":"s","commitment":"c","x":1},)"
        R"("notificationSent":true,"guardianRole":"g"})"));
    ASSERT_TRUE(s) << s.error();
    // A null secret and an absent ciphertext both read as no value, so callers must test for
    // presence before using either.
    EXPECT_FALSE(s->secret.has_value());
    EXPECT_FALSE(s->attachments[0].ciphertext.has_value());
    EXPECT_EQ(s->integrity->commitment, "c");
    EXPECT_TRUE(s->notificationSent);
    // isOwner isn't in the answer, so this checks the default.
    EXPECT_FALSE(s->isOwner);

    // Both recipients carry the ids of both kinds. Only kind may decide which record is made, and
    // the ids of the other kind are ignored.
    auto r = Recipients::deserialize(json::parse(
        R"({"recipients":[{"kind":"user","userId":"u","keyringId":"k","keyringIdentityId":"ki","publicKey":"p1"},)"
        R"({"kind":"keyring","userId":"x","keyringId":"k","keyringIdentityId":"ki","publicKey":"p2"}],"fingerprint":"f"})"));
    ASSERT_TRUE(r) << r.error();
    // Stops the test here if the first recipient took the wrong form; std::get below would
    // otherwise throw std::bad_variant_access.
    ASSERT_TRUE(std::holds_alternative<UserRecipient>(r->recipients[0].value));
    EXPECT_EQ(std::get<UserRecipient>(r->recipients[0].value).userId, "u");
    EXPECT_EQ(std::get<KeyringRecipient>(r->recipients[1].value).keyringIdentityId, "ki");

    auto l = MetaLimits::deserialize(json::parse("[1,2]"));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->maxFileBytes, 1u);
    EXPECT_EQ(l->maxAttachments, 2u);
    // The array ends before this limit, so it keeps zero. A zero can therefore mean that the
    // server gave no value.
    EXPECT_EQ(l->defaultLeaseSeconds, 0u);
}

TEST(ApiRecords, BodiesAreCompactAndOrdered) {
    // Copies the wiped bytes into an ordinary string so that they can be compared and printed. The
    // test values are harmless.
    auto text = [](const SecretBytes& b) { return std::string(b.begin(), b.end()); };
    CreateAssetBody c{"n", std::nullopt, std::nullopt, std::nullopt, {}, "fp", {"s", "c"}};
    // Absent members aren't treated alike: website and instructions are left out, a missing secret
    // is written as null and an empty attachment list as []. Members follow a fixed order here,
    // not the sorted order of the json dump above.
    EXPECT_EQ(text(c.serialize()),
              R"({"name":"n","secret":null,"attachments":[],"recipientFingerprint":"fp",)"
              R"("integrity":{"salt":"s","commitment":"c"}})");
    c.website = "w";
    // Has a quote, a backslash, a newline and a two-byte character in one value. The first three
    // must be escaped in the body, while the UTF-8 bytes C3 A9 pass through unchanged. In the
    // expected text those bytes stand in an ordinary literal, as a raw one would not decode them.
    c.instructions = "<p>\"q\"\\\n\xC3\xA9</p>";
    // The empty type is still written, unlike an absent website.
    c.attachments = {{"f.txt", "", 3, "-----BEGIN AGE"}};
    EXPECT_EQ(text(c.serialize()),
              R"({"name":"n","website":"w","instructions":"<p>\"q\"\\\n)"
              "\xC3\xA9"
              R"(</p>","secret":null,"attachments":[{"name":"f.txt","type":"","size":3,"ciphertext":"-----BEGIN AGE"}],)"
              R"("recipientFingerprint":"fp","integrity":{"salt":"s","commitment":"c"}})");

    EditAssetBody e;
    // An edit sends just what was set, so an untouched edit is an empty object.
    EXPECT_EQ(text(e.serialize()), "{}");
    // Each state of a clearable field has its own form: untouched is left out, Clear is written as
    // null, and a value is written as itself. Merging the first two would make an edit erase
    // fields it didn't mean to touch.
    e.website = Clear{};
    EXPECT_EQ(text(e.serialize()), R"({"website":null})");
    // The members are set in another order than the one they are written in: name still comes
    // first and expectedUpdatedAt last. The website cleared above stays null, and a negative
    // version is written as it is.
    e.expectedVersion = -1;
    e.secret = std::string("armored");
    e.name = "n2";
    e.expectedUpdatedAt = "t";
    EXPECT_EQ(text(e.serialize()),
              R"({"name":"n2","website":null,"secret":"armored","expectedVersion":-1,"expectedUpdatedAt":"t"})");

    SealedContent s{std::string("x"), {}, "fp", {"s", "c"}};
    EXPECT_EQ(text(s.serialize()),
              R"({"secret":"x","attachments":[],"recipientFingerprint":"fp","integrity":{"salt":"s","commitment":"c"}})");

    // By position: team, keyring, generations, lifetime in seconds, identity, current generation
    // and request. An empty generation list is written as [] and not left out.
    RingLeaseCreateBody r{"t", "k", {}, 60, "i", "g", "q"};
    EXPECT_EQ(text(r.serialize()),
              R"({"teamId":"t","keyringId":"k","generationIds":[],"ttlSeconds":60,"identityId":"i",)"
              R"("currentGenerationId":"g","requestId":"q"})");
    r.generationIds = {"a", "b"};
    EXPECT_NE(text(r.serialize()).find(R"("generationIds":["a","b"])"), std::string::npos);

    // The byte FF can't occur in valid UTF-8, so no correct JSON string can hold this name, and
    // the writer has to throw instead of sending altered text.
    CreateAssetBody bad{"\xFF", std::nullopt, std::nullopt, std::nullopt, {}, "fp", {"s", "c"}};
    try {
        (void)bad.serialize();
        // Reached only when serialize returns normally. An exception of another type would leave
        // the test body and be reported by GoogleTest.
        ADD_FAILURE() << "invalid UTF-8 was written";
    } catch (const CliError& err) {
        // rfind with position 0 can match just at the start, which makes this a test for the
        // prefix. The rest of the message is left open.
        EXPECT_EQ(err.message.rfind("Invalid JSON: ", 0), 0u);
    }
}

TEST(ApiRecords, LeaseAnswersReadByTheOwnReader) {
    // The object form takes its members in any order and skips unknown ones, even nested or
    // repeated, but a repeated leaseId is refused. The array form is leaseId, share, expiresAt
    // with exactly three elements. White space after the value is fine; a second value or a
    // trailing comma is not.
    struct Row {
        const char* body;
        bool ok;
    } rows[] = {
        {R"({"share":"S","leaseId":"L","expiresAt":"E","more":1.5e3})", true},
        {R"(["L","S","E"])", true},
        {"{\"leaseId\":\"L\",\"share\":\"S\",\"expiresAt\":\"E\"}\n", true},
        {R"({"leaseId":"L","share":"S\u0041\"","expiresAt":"E","x":{"a":[true,null,{"b":"c"}]}})", true},
        {R"({"leaseId":"L","share":"S","expiresAt":"E","x":1,"x":2})", true},
        {R"(["L","S"])", false},
        {R"(["L","S","E","X"])", false},
        {R"({"leaseId":"L","leaseId":"L2","share":"S","expiresAt":"E"})", false},
        {R"({"leaseId":"L","expiresAt":"E"})", false},
        {R"({"leaseId":"L","share":null,"expiresAt":"E"})", false},
        {R"({"leaseId":"L","share":5,"expiresAt":"E"})", false},
        {"", false},
        {"  ", false},
        {"not json", false},
        {R"({"leaseId":"L","share":"S","expiresAt":"E"} {})", false},
        {R"({"leaseId":"L","share":"S","expiresAt":"E",})", false},
    };
    for (const auto& row : rows) {
        SecretBytes b = secret_bytes(row.body);
        try {
            LeaseCreated l = read_lease_created(b);
            // Inside the try, a row that should have been refused but was read fails here; the
            // catch does the same for a row that should have been read.
            EXPECT_TRUE(row.ok) << row.body;
            EXPECT_EQ(l.leaseId, "L");
            EXPECT_EQ(l.expiresAt, "E");
            // Compares just the first character, because one accepted row has an escaped share
            // that decodes to more than "S".
            EXPECT_EQ(l.share.view().substr(0, 1), "S");
        } catch (const CliError& e) {
            EXPECT_FALSE(row.ok) << row.body;
            // The same fixed text for each refused row, empty input and bad JSON included, so
            // nothing of an answer that may hold a share reaches the message.
            EXPECT_EQ(e.message, "Unexpected response from the server for a lease request.");
            EXPECT_EQ(e.code, "error");
        }
    }
    // A ring lease names its id member "id" and not "leaseId". The slash must arrive unchanged.
    RingLeaseCreated r = read_ring_lease_created(secret_bytes(R"({"id":"a/b","share":"x","expiresAt":"E"})"));
    EXPECT_EQ(r.id, "a/b");
    EXPECT_EQ(read_lease_created(secret_bytes(R"(["L","S\u0041\"","E"])")).share.view(), "SA\"");

    RingLeaseShare ring = read_ring_lease_share(secret_bytes(
        R"({"expiresAt":"E","generationIds":["g1","g2"],"id":"rl","keyringId":"k","share":"S","teamId":"t","x":[]})"));
    EXPECT_EQ(ring.generationIds, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(ring.share.view(), "S");
    // The generation ids must be a list of strings: a bare string, a list with a number in it and
    // a missing member are each refused.
    for (const char* bad : {R"(["S","rl","t","k","g1","E"])", R"(["S","rl","t","k",["g1",2],"E"])",
                            R"({"share":"S","id":"rl","teamId":"t","keyringId":"k","expiresAt":"E"})"}) {
        EXPECT_THROW(read_ring_lease_share(secret_bytes(bad)), CliError) << bad;
    }
}

// Answers that carry secrets are parsed by the program's own reader: it
// takes what nlohmann's parser takes, with the same values, and refuses the
// rest as null the same way, except a lone surrogate escape, which only the
// answers without secrets read as U+FFFD.
TEST(ApiRecords, OwnAnswerParserAgreesWithNlohmann) {
    // Covers the edges where two parsers could drift apart: a leading byte order mark, a cut-off
    // UTF-8 sequence, a surrogate pair, 1E400, which no double can hold, integers one past the u64
    // and i64 ranges, and keys repeated at two levels.
    for (const char* body :
         {"", "  ", "not json", "\xEF\xBB\xBF{\"a\":1}", R"({"a":1,"a":2})", R"({"a":1} x)", "[1,]", "1E400",
          "[1,-1,-0,1.5,1e3,18446744073709551616,-9223372036854775809]", R"({"s":"\u00e9\ud83d\ude00\n"})",
          "\"\xC3\"", R"({"a":[true,false,null,{},[]]})", " [\"x\"] \n",
          R"({"a":{"b":1,"b":2,"b":3},"c":1,"a":[{"d":1,"d":1}]})"}) {
        const SecretBytes b = secret_bytes(body);
        // The two parsers return different types, so the secure value is converted to a plain one
        // for the comparison. That is fine for test data, but the copy is an ordinary json value.
        EXPECT_EQ(to_plain_json(parse_secure_answer(b)), parse_answer(b)) << body;
        // The duplicate marking too.
        EXPECT_EQ(to_plain_json(parse_secure_answer(b, true)), parse_answer(b, true)) << body;
    }
    // These stand apart from the list above because the parsers differ here: one lone surrogate in
    // a key's value or in a bare string makes the whole secure answer null.
    for (const char* body : {R"("\ud800")", R"({"a":"x\udc00y"})"}) {
        EXPECT_TRUE(to_plain_json(parse_secure_answer(secret_bytes(body))).is_null()) << body;
    }
}

// In answers without secrets a lone surrogate escape reads as U+FFFD and the
// rest of the answer stays; pairs, other escapes and bad JSON are as before.
TEST(ApiRecords, PlainAnswersReplaceLoneSurrogates) {
    // U+FFFD in UTF-8, three bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row {
        const char* body;
        // The braces choose the shape: nlohmann reads {fffd} as an array of one string, {{fffd,
        // 1}} as an object with one member, since its element is a pair that starts with a string,
        // and nullptr as null, the result for text that isn't JSON.
        nlohmann::json want;
    } rows[] = {
        {R"(["\ud800"])", {fffd}},
        {R"(["\uDFFF", "ok"])", {fffd, "ok"}},
        {R"(["a\ud83dz"])", {"a" + fffd + "z"}},                                   // high half, then no escape
        {R"(["\ud83d\u0041"])", {fffd + "A"}},                                     // high half, then no low half
        {R"(["\ud83d\ud83d\ude00"])", {fffd + "\xF0\x9F\x98\x80"}},                // lone, then a pair
        {R"(["\ude00\ud83d"])", {fffd + fffd}},                                   // halves the wrong way round
        {R"(["\\ud800"])", {"\\ud800"}},                                          // an escaped backslash
        {R"({"\ud800": 1})", {{fffd, 1}}},                                         // in a key
        {R"(["\ud800)", nullptr},                                                   // still not JSON
        {R"(["\ud800", \ud800])", nullptr},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_answer(secret_bytes(row.body)), row.want) << row.body;
        // No row repeats a key, so marking must give the same value. This shows that the
        // replacement works in both modes.
        EXPECT_EQ(parse_answer(secret_bytes(row.body), /*mark_duplicate_keys=*/true), row.want) << row.body;
    }
}

// \u escapes of every UTF-8 length decode into the wiped string; a lone
// surrogate is refused in these answers (they carry secrets), while an answer
// without secrets reads it as U+FFFD.
TEST(ApiRecords, LeaseSharesDecodeUnicodeEscapes) {
    struct Row {
        const char* escaped;
        const char* want;  // nullptr: refused
        const char* plain;  // what parse_answer reads
    } rows[] = {
        {R"(\u0041)", "A", "A"},
        {R"(\u00e9)", "\xC3\xA9", "\xC3\xA9"},
        {R"(\u20AC)", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {R"(\ud83d)", nullptr, "\xEF\xBF\xBD"},
        {R"(\ude00)", nullptr, "\xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        const SecretBytes body = secret_bytes(std::string(R"(["L",")") + row.escaped + R"(","E"])");
        if (row.want == nullptr) {
            EXPECT_THROW(read_lease_created(body), CliError) << row.escaped;
        } else {
            EXPECT_EQ(read_lease_created(body).share.view(), row.want) << row.escaped;
        }
        // Element 1 is the share. The plain parser is checked for the refused rows too, where it
        // must keep the answer and put U+FFFD in place of the lone half.
        EXPECT_EQ(parse_answer(body)[1], row.plain) << row.escaped;
    }
}

}  // namespace
}  // namespace qvl::api
