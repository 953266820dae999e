// Access requests and DNS verification without the service: type names,
// create bodies, next-step sentences, the answers' readers and the views'
// JSON forms.
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "assets/access_requests.hpp"
#include "assets/dns_verification.hpp"
#include "vault/content.hpp"

namespace qvl::assets {
namespace {

// These stand for the audience argument in the tables below. The audience picks the wording of the
// next step: T gets a shell command to run, A and R get a tool to call.
constexpr auto T = MessageAudience::Terminal;
constexpr auto A = MessageAudience::Agent;
constexpr auto R = MessageAudience::AgentWithReveal;
// Stands for the approval link. Only the sentence for approval by a person shows it; the tables
// also pass it where it must stay out of the text.
constexpr const char* kLink = "https://q.example/dashboard/ops/assets/a1";

// White space around the text is trimmed, including U+3000, and case is ignored. "TimeDelay"
// passes because it lowers to "timedelay", which is accepted without a separator. The result is
// the spelling with underscores that the create body sends.
TEST(AccessRequestType, AcceptedSpellings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"standard", "standard"},          {" standard ", "standard"},   {"STANDARD", "standard"},
        {"time-delay", "time_delay"},      {"TIME-DELAY", "time_delay"}, {"time_delay", "time_delay"},
        {"TimeDelay", "time_delay"},       {"Delay", "time_delay"},      {"\u3000delay\t", "time_delay"},
        {"dns", "dns_verification"},       {"DNS", "dns_verification"},  {"Dns-Verification", "dns_verification"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_request_type(text), want) << text;
}

// The accepted spellings form a fixed set and do not come from dropping separators:
// "dnsverification" is refused although "timedelay" is accepted, and "standard_" or an inner space
// is refused too. The text " dns\n-x" checks that the message quotes the input before trimming.
TEST(AccessRequestType, RefusedSpellingsQuoteTheTextAsGiven) {
    for (const std::string text : {"time delay", "foo", "", " dns\n-x", "standard_", "dnsverification"}) {
        try {
            parse_request_type(text);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // test, so the remaining spellings are still tried.
            ADD_FAILURE() << text;
        } catch (const CliError& e) {
            EXPECT_EQ(e.code, "usage");
            EXPECT_EQ(e.exit_code(), 2);
            EXPECT_FALSE(e.hint);
            // The expected text uses the same quoting helper as the rest of the program, so this
            // compares the sentence but not the quoting itself.
            EXPECT_EQ(e.message, "Unknown access request type " + vault::quoted_text(text) +
                                     "; use standard, time-delay or dns");
        }
    }
    // Writes the whole message out as a literal, independent of the quoting helper. The loop above
    // has already checked that this text throws.
    try {
        parse_request_type("time delay");
    } catch (const CliError& e) {
        EXPECT_EQ(e.message, "Unknown access request type \"time delay\"; use standard, time-delay or dns");
    }
}

// Each type takes only its own option, and options meant for another type are dropped without an
// error. A caller may therefore pass domain and business hours along whatever the type is.
TEST(AccessRequestBody, OnlyTheFieldsOfTheType) {
    struct Case {
        std::string type;
        std::optional<std::string> domain;
        bool businessHours;
        std::string body;
    };
    // The comparison is on the dumped text, so key order counts and an extra key would fail.
    // businessHoursOnly is written even when false, and the domain loses its leading space and tab
    // and its trailing U+00A0.
    const std::vector<Case> cases = {
        {"standard", std::nullopt, false, R"({"requestType":"standard"})"},
        {"standard", "example.com", true, R"({"requestType":"standard"})"},
        {"time_delay", std::nullopt, false, R"({"requestType":"time_delay","businessHoursOnly":false})"},
        {"time_delay", "example.com", true, R"({"requestType":"time_delay","businessHoursOnly":true})"},
        {"dns_verification", " \texample.com\u00a0", true,
         R"({"requestType":"dns_verification","dnsDomain":"example.com"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(access_request_body(c.type, c.domain, c.businessHours).dump(), c.body);
}

// Builds a request with just the four plain fields, leaving delay and DNS details unset. The ids
// "r1" and "a1" show up again in the expected JSON further down.
api::AccessRequest request(std::string type, std::string status = "pending") {
    api::AccessRequest r;
    r.id = "r1";
    r.assetId = "a1";
    r.requestType = std::move(type);
    r.status = std::move(status);
    return r;
}

// The status is looked at before the type: anything other than exactly "pending" yields only a
// status line. For a pending request the type then chooses the sentence, and missing details
// become placeholders or a vaguer phrase.
TEST(AccessRequestInstructions, SentenceByStatusTypeAndAudience) {
    api::AccessRequest dns = request("dns_verification");
    api::AccessRequest dnsFull = dns;
    dnsFull.dnsDomain = "example.com";
    dnsFull.dnsRecord = "quorvelia-verify=abc";
    api::AccessRequest delay = request("time_delay");
    // Copied before the expiry is set, so delay keeps covering the case without a known time.
    api::AccessRequest delayAt = delay;
    delayAt.delayExpiresAt = "2030-01-01T00:00:00Z";
    struct Case {
        api::AccessRequest r;
        MessageAudience audience;
        std::optional<std::string> link;
        std::string want;
    };
    // "Pending" with a capital counts as not pending and is shown as received. A DNS request
    // without domain and record gets <domain> and <value>. An unknown type such as "something_new"
    // falls back to the sentence for approval by a person, which ends in a plain full stop when
    // there is no link.
    const std::vector<Case> cases = {
        {request("dns_verification", "approved"), T, kLink, "Request status: approved."},
        {request("standard", "Pending"), A, std::nullopt, "Request status: Pending."},
        {dns, T, kLink,
         "Publish a TXT record named _quorvelia.<domain> with value <value>, then run `qvl access verify-dns`."},
        {dns, A, kLink, "Publish a TXT record named _quorvelia.<domain> with value <value>, then call verify_dns."},
        {dnsFull, R, std::nullopt,
         "Publish a TXT record named _quorvelia.example.com with value quorvelia-verify=abc, then call verify_dns."},
        {delay, T, kLink,
         "Auto-approves at the end of the delay unless a Custodian or Gatekeeper denies it. Check again after that "
         "time."},
        {delayAt, A, kLink,
         "Auto-approves at 2030-01-01T00:00:00Z unless a Custodian or Gatekeeper denies it. Check again after that "
         "time."},
        {request("standard"), T, kLink,
         std::string("A Custodian or another Successor must approve it in the web app: ") + kLink + "."},
        {request("standard"), A, std::nullopt, "A Custodian or another Successor must approve it in the web app."},
        {request("something_new"), T, std::nullopt, "A Custodian or another Successor must approve it in the web app."},
    };
    // The asset name is left empty and the reused flag false, as neither has a part in the
    // expected sentence. The wanted text is printed to tell which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(access_request_instructions(c.audience, c.r, std::nullopt, c.link, false).instructions, c.want)
            << c.want;
}

// The view copies delay and DNS details whenever the request has them, even for a denied request
// of type "standard". Only the instructions depend on status and type.
TEST(AccessRequestView, FieldsFollowTheRequestWhateverItsType) {
    api::AccessRequest r = request("standard", "denied");
    r.delayExpiresAt = "2030-01-01T00:00:00Z";
    r.dnsDomain = "example.com";
    r.dnsRecord = "v";
    const AccessRequestView v = access_request_instructions(T, r, "DB", kLink, false);
    EXPECT_EQ(v.autoApprovesAt, "2030-01-01T00:00:00Z");
    // The record name is derived by putting "_quorvelia." before the domain. With no domain, as in
    // the reused request below, it stays empty.
    EXPECT_EQ(v.dnsTxtName, "_quorvelia.example.com");
    EXPECT_EQ(v.dnsTxtValue, "v");

    // A pending request of the asset: status "pending" when it has none.
    api::PendingRequest p{"r9", "dns_verification", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // A pending request carries no asset id, so the caller hands it over separately. Views made
    // this way are marked as reused.
    const AccessRequestView reused = access_request_view(T, "a1", "DB", p, kLink);
    EXPECT_TRUE(reused.reused);
    EXPECT_EQ(reused.status, "pending");
    EXPECT_EQ(reused.id, "r9");
    EXPECT_EQ(reused.assetId, "a1");
    EXPECT_FALSE(reused.dnsTxtName);
    EXPECT_FALSE(reused.dnsTxtValue);
    // A status that is present replaces the "pending" default, and the instructions follow it.
    p.status = "approved";
    EXPECT_EQ(access_request_view(A, "a1", "DB", p, kLink).instructions, "Request status: approved.");
}

// The two forms hold the same keys and differ in order: the pretty form keeps a chosen order
// starting with the ids, the other sorts keys by name. Empty values are written as null and not
// left out, so readers can count on every key.
TEST(AccessRequestView, JsonKeyOrder) {
    const AccessRequestView v = access_request_instructions(A, request("standard"), std::nullopt, std::nullopt, false);
    EXPECT_EQ(v.to_pretty_json().dump(),
              R"({"id":"r1","assetId":"a1","assetName":null,"requestType":"standard","status":"pending",)"
              R"("reused":false,"autoApprovesAt":null,"dnsTxtName":null,"dnsTxtValue":null,"approverUrl":null,)"
              R"("instructions":"A Custodian or another Successor must approve it in the web app."})");
    EXPECT_EQ(v.to_json().dump(),
              R"({"approverUrl":null,"assetId":"a1","assetName":null,"autoApprovesAt":null,"dnsTxtName":null,)"
              R"("dnsTxtValue":null,"id":"r1","instructions":"A Custodian or another Successor must approve it in )"
              R"(the web app.","requestType":"standard","reused":false,"status":"pending"})");
}

// A request with enough keys to be readable. The cases below splice it into larger texts, and the
// one that keeps only "id" fails on assetId.
const char* kRequestJson = R"({"id":"r1","assetId":"a1","status":"pending","requestType":"standard"})";

// The answer can be read as an object or as an array by position, with the request first and the
// message second. The message may be null or absent, so an array of one element is readable while
// an empty one is not.
TEST(AccessRequestCreated, ObjectAndArrayForms) {
    struct Case {
        std::string text;
        std::string error;  // empty: readable
    };
    const std::string req = kRequestJson;
    // Unknown keys such as "extra" are skipped, but a repeated known key is an error, even when
    // both values are equal. An error inside the nested request comes out with its own text and no
    // path in front.
    const std::vector<Case> cases = {
        {R"({"accessRequest":)" + req + R"(,"message":"ok","extra":1})", ""},
        {R"({"accessRequest":)" + req + R"(,"message":null})", ""},
        {"[" + req + "]", ""},
        {"[" + req + R"(,"ok"])", ""},
        {R"({"message":"ok"})", "missing field `accessRequest`"},
        {R"({"accessRequest":)" + req + R"(,"accessRequest":)" + req + "}", "duplicate field `accessRequest`"},
        {R"({"accessRequest":)" + req + R"(,"message":"a","message":"b"})", "duplicate field `message`"},
        {"[]", "invalid length 0, expected struct AccessRequestCreated with 2 elements"},
        {"[" + req + R"(,"ok",1])", "invalid length 3, expected fewer elements in array"},
        {R"({"accessRequest":)" + req + R"(,"message":5})", "invalid type: integer `5`, expected a string"},
        {R"({"accessRequest":{"id":"r1"}})", "missing field `assetId`"},
        {"null", "invalid type: null, expected struct AccessRequestCreated"},
    };
    for (const auto& c : cases) {
        // An ordinary JSON parse would keep one value of a repeated key and lose the fact that it
        // was repeated. This parse keeps a mark, which the duplicate rows need.
        auto p = AccessRequestCreated::deserialize(api::parse_marking_duplicates(c.text));
        if (c.error.empty()) {
            // The streamed p.error() is evaluated only when the check fails, so it is not touched
            // on a good result. ASSERT also leaves the test before p is dereferenced below.
            ASSERT_TRUE(p) << c.text << ": " << p.error();
            EXPECT_EQ(p->accessRequest.id, "r1");
        } else {
            ASSERT_FALSE(p) << c.text;
            EXPECT_EQ(p.error(), c.error) << c.text;
        }
    }
}

// The shown message is picked in order: the answer's message, then its error, then a default text
// chosen by success. So a null message with error "No TXT" shows "No TXT", while "Verified!" wins
// over error "e".
TEST(VerifyDnsResult, ReadAndShown) {
    // The view takes its asset id "a1" and request id "r1" from here, since the service's answer
    // has neither. The "t1" is not part of either JSON form.
    const AccessRequestRef ref{"t1", "a1", "r1"};
    struct Case {
        std::string text;
        bool verified;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"success":true})", true, "DNS verified"},
        {R"({"success":false})", false, "DNS record not found yet"},
        {R"({"success":false,"error":"No TXT","message":null})", false, "No TXT"},
        {R"({"success":true,"error":"e","message":"Verified!"})", true, "Verified!"},
        {R"([false,"e","exp","_quorvelia.x",["a","b"],"m"])", false, "m"},
    };
    for (const auto& c : cases) {
        auto p = VerifyDnsResult::deserialize(api::parse_marking_duplicates(c.text));
        ASSERT_TRUE(p) << c.text << ": " << p.error();
        const auto v = DnsVerificationView::from_result(ref, *p);
        EXPECT_EQ(v.verified, c.verified) << c.text;
        EXPECT_EQ(v.message, c.message) << c.text;
    }
    // Distinct values in each position pin the array order: success, error, expected record,
    // record name, found records, message. Two swapped fields would show in the output.
    auto array = VerifyDnsResult::deserialize(api::parse_marking_duplicates(R"([false,"e","exp","_q.x",["a","b"],"m"])"));
    EXPECT_EQ(DnsVerificationView::from_result(ref, *array).to_pretty_json().dump(),
              R"({"requestId":"r1","assetId":"a1","verified":false,"message":"m","recordName":"_q.x",)"
              R"("expectedRecord":"exp","foundRecords":["a","b"]})");
    // A null list becomes an empty array in the output, whereas missing strings stay null.
    auto bare = VerifyDnsResult::deserialize(api::parse_marking_duplicates(R"({"success":true,"foundRecords":null})"));
    EXPECT_EQ(DnsVerificationView::from_result(ref, *bare).to_json().dump(),
              R"({"assetId":"a1","expectedRecord":null,"foundRecords":[],"message":"DNS verified",)"
              R"("recordName":null,"requestId":"r1","verified":true})");
}

// Of the object's fields only success is required. In the array form more than six elements are
// refused, as the row with seven shows. Type errors name the offending value, also for an element
// inside foundRecords.
TEST(VerifyDnsResult, Unreadable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"message":"m"})", "missing field `success`"},
        {R"({"success":true,"success":false})", "duplicate field `success`"},
        {R"({"success":true,"foundRecords":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"success":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {"[]", "invalid length 0, expected struct VerifyDnsResult with 6 elements"},
        {R"([true,null,null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct VerifyDnsResult"},
    };
    for (const auto& [text, error] : cases) {
        auto p = VerifyDnsResult::deserialize(api::parse_marking_duplicates(text));
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error(), error) << text;
    }
}

// The value is quoted untrimmed and the line break is written as \n, so the message stays on one
// line. The exit code is 1 here, against 2 for usage errors.
TEST(AccessNotFound, QuotesTheValue) {
    const CliError e = not_found_error("access request id", " r1\n");
    EXPECT_EQ(e.code, "not_found");
    EXPECT_EQ(e.exit_code(), 1);
    EXPECT_EQ(e.message, "No access request id matches \" r1\\n\". Use search_assets or list_access_requests to find ids.");
}

}  // namespace
}  // namespace qvl::assets
