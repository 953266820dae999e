// Reading the service's poll answers, and classifying refused polls.
#include <gtest/gtest.h>

#include "error/api_error.hpp"
#include "relay/browser_unlock.hpp"
#include "relay/poll_records.hpp"
#include "relay/relay_errors.hpp"

namespace qvl::relay {
namespace {

using api::json;

// Gives the error text of a refused answer and an empty string for an accepted one. A check
// against "" therefore asks both that the answer is refused and that the refusal says something.
std::string refusal(const char* text) {
    auto p = UnlockPoll::deserialize(json::parse(text));
    return p ? std::string() : p.error();
}

TEST(RelayPoll, PendingForms) {
    auto p = UnlockPoll::deserialize(json::parse(R"({"state":"pending"})"));
    ASSERT_TRUE(p);
    // The reference points into p, so it is read before p is assigned again; the later checks
    // fetch the alternative anew. std::get throws if the state chose another alternative.
    auto& pend = std::get<UnlockPending>(p->value);
    EXPECT_EQ(pend.expiresAt, "");
    EXPECT_FALSE(pend.interval);
    // A null interval counts as absent, and the unknown key x is skipped. This leniency does not
    // extend to expiresAt, whose null is refused in the Refusals test.
    p = UnlockPoll::deserialize(json::parse(R"({"state":"pending","interval":null,"x":{}})"));
    ASSERT_TRUE(p);
    EXPECT_FALSE(std::get<UnlockPending>(p->value).interval);
    // A record may also come as an array, its fields by position: state, expiresAt, interval. The
    // interval of 0 must stay a present value, distinct from none.
    p = UnlockPoll::deserialize(json::parse(R"(["pending","t",0])"));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<UnlockPending>(p->value).expiresAt, "t");
    EXPECT_EQ(*std::get<UnlockPending>(p->value).interval, 0u);
    // Trailing elements with a default may be left off the array form.
    p = UnlockPoll::deserialize(json::parse(R"(["pending"])"));
    ASSERT_TRUE(p);
    // A repeated key counts with its last value.
    p = UnlockPoll::deserialize(json::parse(R"({"state":"nope","state":"pending"})"));
    ASSERT_TRUE(p);
}

TEST(RelayPoll, Refusals) {
    // The interval must be a non-negative JSON integer: -1, the whole-valued float 5.0 and the
    // string "5" are all refused, with no conversion tried.
    EXPECT_NE(refusal(R"({"state":"pending","interval":-1})"), "");
    EXPECT_NE(refusal(R"({"state":"pending","interval":5.0})"), "");
    EXPECT_NE(refusal(R"({"state":"pending","interval":"5"})"), "");
    EXPECT_NE(refusal(R"({"state":"pending","expiresAt":null})"), "");
    // State names are matched with their case.
    EXPECT_NE(refusal(R"({"state":"Pending"})"), "");
    EXPECT_EQ(refusal(R"({"interval":1})"), "missing field `state`");
    EXPECT_NE(refusal(R"({"state":1})"), "");
    EXPECT_NE(refusal(R"([])"), "");
    EXPECT_NE(refusal(R"("pending")"), "");
    // Four elements are one more than a pending record holds. Extra keys of an object are skipped,
    // but extra elements of an array are refused.
    EXPECT_NE(refusal(R"(["pending","t",1,2])"), "");
    // With both fields missing, ciphertext is the one named; identity is named once ciphertext is
    // there. Changing the order of the checks changes this text.
    EXPECT_EQ(refusal(R"({"state":"approved"})"), "missing field `ciphertext`");
    EXPECT_EQ(refusal(R"({"state":"approved","ciphertext":"c"})"), "missing field `identity`");
    EXPECT_NE(refusal(R"({"state":"approved","ciphertext":"c","identity":null})"), "");
    // The keyring itself may be null, but one that is given needs an array of generations, which
    // may be empty.
    EXPECT_NE(refusal(R"({"state":"approved","ciphertext":"c","identity":{"id":"i","publicKey":"p"},
                          "keyring":{"teamId":"t","keyringId":"k","generations":null}})"),
              "");
    // A generation's current flag has no default, and the string "true" in the next case does not
    // pass for a boolean.
    EXPECT_NE(refusal(R"({"state":"approved","ciphertext":"c","identity":{"id":"i","publicKey":"p"},
                          "keyring":{"teamId":"t","keyringId":"k","generations":[{"id":"g","publicKey":"p"}]}})"),
              "");
    EXPECT_NE(refusal(R"({"state":"approved","ciphertext":"c","identity":{"id":"i","publicKey":"p"},
                          "keyring":{"teamId":"t","keyringId":"k","generations":[{"id":"g","publicKey":"p","current":"true"}]}})"),
              "");
}

TEST(RelayPoll, ApprovedForms) {
    auto p = UnlockPoll::deserialize(
        json::parse(R"({"state":"approved","ciphertext":"c","identity":{"id":"i","publicKey":"p"},"keyring":null})"));
    ASSERT_TRUE(p);
    auto& a = std::get<UnlockApproved>(p->value);
    EXPECT_EQ(a.approvedAt, "");
    EXPECT_FALSE(a.keyring);
    // Nested records take both forms too, even mixed within one list: identity is id then
    // publicKey, and the second generation is id, publicKey, current. The unknown x inside a
    // generation is skipped, as at the top level.
    p = UnlockPoll::deserialize(json::parse(
        R"({"state":"approved","ciphertext":"c","identity":["i","p"],
            "keyring":{"teamId":"t","keyringId":"k","generations":[{"id":"g","publicKey":"p","current":true,"x":{"y":1}}, ["h","q",false]]}})"));
    ASSERT_TRUE(p) << p.error();
    auto& k = *std::get<UnlockApproved>(p->value).keyring;
    ASSERT_EQ(k.generations.size(), 2u);
    EXPECT_TRUE(k.generations[0].current);
    EXPECT_EQ(k.generations[1].id, "h");
    p = UnlockPoll::deserialize(json::parse(
        R"({"state":"approved","ciphertext":"c","identity":{"id":"i","publicKey":"p"},
            "keyring":{"teamId":"t","keyringId":"k","generations":[]}})"));
    ASSERT_TRUE(p);
}

struct StepCase {
    int status;
    const char* body;
    PollStep::Kind kind;
    // Compared only in rows of kind Failed; the other rows leave it empty.
    const char* code;  // of the error, for Failed
};

TEST(RelayPoll, ClassifiesRefusedPolls) {
    using K = PollStep::Kind;
    // A known code in the body decides over the status, which is the fallback: 410 gives
    // unlock_request_expired with a null body or with something_else, but unlock_request_cancelled
    // when the body says so. For 409, unlock_request_used is a kind of its own, while
    // identity_changed fails under its own code.
    const StepCase cases[] = {
        {429, R"({"data":{"interval":45}})", K::RateLimited, ""},
        {503, "null", K::Transient, ""},
        {410, "null", K::Failed, "unlock_request_expired"},
        {409, R"({"data":{"code":"unlock_request_used"}})", K::Used, ""},
        {403, R"({"data":{"code":"unlock_request_denied"}})", K::Failed, "unlock_request_denied"},
        {410, R"({"data":{"code":"unlock_request_cancelled"}})", K::Failed, "unlock_request_cancelled"},
        {404, R"({"data":{"code":"unlock_request_not_found"}})", K::Failed, "unlock_request_not_found"},
        {410, R"({"data":{"code":"something_else"}})", K::Failed, "unlock_request_expired"},
        {409, R"({"data":{"code":"identity_changed"}})", K::Failed, "identity_changed"},
    };
    for (const auto& c : cases) {
        PollStep s = poll_unlock_request(api::ApiFailure{static_cast<std::uint16_t>(c.status), json::parse(c.body)});
        EXPECT_EQ(s.kind, c.kind) << c.status << " " << c.body;
        if (c.kind == K::Failed) {
            // Stops the test before the error is dereferenced; the rows after it are then not run.
            ASSERT_TRUE(s.error);
            EXPECT_EQ(s.error->code, c.code) << c.body;
            EXPECT_EQ(s.error->status, c.status);
        }
    }
    EXPECT_EQ(*poll_unlock_request({429, json::parse(R"({"data":{"interval":45}})")}).interval, 45u);
    // A negative interval is dropped here, whereas in a pending answer it refuses the whole
    // answer.
    EXPECT_FALSE(poll_unlock_request({429, json::parse(R"({"data":{"interval":-4}})")}).interval);
    EXPECT_EQ(poll_unlock_request({503, nullptr}).text, "the server answered HTTP 503");
    auto denied = poll_unlock_request({403, json::parse(R"({"data":{"code":"unlock_request_denied"}})")});
    EXPECT_EQ(denied.error->exit_code(), 5);
    // The reason from the body is carried into the details. Without one there are no details at
    // all, rather than an empty object.
    auto cancelled =
        poll_unlock_request({410, json::parse(R"({"data":{"code":"unlock_request_cancelled","reason":"token"}})")});
    ASSERT_TRUE(cancelled.error->has_details());
    EXPECT_EQ(*cancelled.error->details, json({{"reason", "token"}}));
    EXPECT_FALSE(poll_unlock_request({410, json::parse(R"({"data":{"code":"unlock_request_cancelled"}})")})
                     .error->has_details());
}

TEST(RelayPoll, EndMessages) {
    // As a final state, cancelled is reported as expired, unlike a refused poll with the code
    // unlock_request_cancelled, which keeps that code.
    EXPECT_EQ(unlock_poll_error(std::string("cancelled")).code, "unlock_request_expired");
    EXPECT_EQ(unlock_poll_error(std::string("delivered")).code, "unlock_delivery_lost");
    EXPECT_EQ(unlock_poll_error(std::string("denied")).exit_code(), 5);
    EXPECT_EQ(unlock_poll_error(std::nullopt).code, "unlock_poll_failed");
    CliError c = cancel_message(std::string("cancelled"), "x");
    // 130 is the shell's convention for an end by SIGINT, 128 + 2.
    EXPECT_EQ(c.exit_code(), 130);
    EXPECT_EQ(c.message, "Cancelled. The unlock request was withdrawn.");
    // With the withdrawal unconfirmed, the message quotes the expiry time, less its trailing
    // newline so that the sentence runs on. The confirmed case above leaves its "x" out.
    EXPECT_EQ(cancel_message(std::nullopt, "2030-01-01T00:00:00Z\n").message,
              "Cancelled. qvl couldn't confirm the request was withdrawn; it expires by itself at "
              "2030-01-01T00:00:00Z and is useless without this process.");
}

TEST(RelayErrors, StartRequestTable) {
    auto start = [](int status, const char* body) {
        return start_unlock_request_error({static_cast<std::uint16_t>(status), json::parse(body)});
    };
    EXPECT_EQ(start(404, "null").code, "browser_unlock_unsupported");
    EXPECT_EQ(start(404, "null").status, 404);
    // A bare 404 means the service lacks browser unlock; this code shows that the keyring was
    // looked up and not found.
    EXPECT_EQ(start(404, R"({"data":{"code":"keyring_not_found"}})").code, "keyring_not_found");
    // For 405 the code in the body does not matter: keyring_ambiguous is honoured with 409 below,
    // but not here.
    EXPECT_EQ(start(405, R"({"data":{"code":"keyring_ambiguous"}})").code, "browser_unlock_unsupported");
    EXPECT_EQ(start(403, R"({"data":{"code":"cli_route_denied"}})").code, "browser_unlock_unsupported");
    const char* nf = R"({"data":{"code":"keyring_not_found"}})";
    // With 403 this code gets no message of its own and falls back to the general mapping.
    EXPECT_EQ(start(403, nf).message, map_api_error(403, json::parse(nf)).message);
    auto tm = start(403, R"({"statusMessage":"Ask an owner.","data":{"code":"team_membership_required"}})");
    EXPECT_EQ(tm.message, "Ask an owner.");
    EXPECT_EQ(tm.exit_code(), 5);
    // The server's "nope" gives way to a fixed text, whereas for team_membership_required above
    // the server's own words are shown.
    auto denied = start(403, R"({"statusMessage":"nope","data":{"code":"keyring_access_denied"}})");
    EXPECT_EQ(denied.message, "You can't unlock this team vault key.");

    // The text lists candidates that have a label, so k2 is left out, and the newline in
    // "Ops\nold" becomes a space. The details still keep all three.
    auto amb = start(409, R"({"statusMessage":"Pick one.","data":{"code":"keyring_ambiguous","candidates":[
        {"label":"Ops","id":"k1"},{"id":"k2"},{"label":"Ops\nold","id":"k3"}]}})");
    EXPECT_EQ(amb.message, "Pick one. Candidates: \"Ops\" (k1), \"Ops old\" (k3).");
    EXPECT_EQ(amb.details->at("candidates").size(), 3u);
    EXPECT_EQ(amb.status, 409);
    auto none = start(409, R"({"data":{"code":"keyring_ambiguous"}})");
    EXPECT_EQ(none.message, "Several team vault keys match that name; pass the keyring id instead.");
    EXPECT_FALSE(none.has_details());
    // A null list is kept in the details as sent, while an absent one leaves no details.
    auto nul = start(409, R"({"data":{"code":"keyring_ambiguous","candidates":null}})");
    EXPECT_EQ(*nul.details, json({{"candidates", nullptr}}));
    // Labels are cut to 64 characters: of 70 a's, 64 remain.
    EXPECT_EQ(keyring_candidate_text(json{{"label", std::string(70, 'a')}, {"id", "k"}}),
              "\"" + std::string(64, 'a') + "\" (k)");
}

TEST(RelayErrors, KeyringLeaseRefusals) {
    auto refuse = [](int status, const char* body) {
        return unlock_request_error({static_cast<std::uint16_t>(status), json::parse(body)});
    };
    auto used = refuse(400, R"({"data":{"code":"unlock_request_used"}})");
    EXPECT_EQ(used.code, "unlock_request_used");
    EXPECT_EQ(used.status, 400);
    auto limit = refuse(409, R"({"statusMessage":"Only 5 leases.","data":{"code":"ring_lease_limit"}})");
    EXPECT_EQ(limit.code, "ring_lease_limit");
    EXPECT_EQ(limit.message, "Only 5 leases.");
    ASSERT_TRUE(limit.hint);
    // The server's text is used with 409 but replaced by a fixed one with 400; the hint is given
    // in both cases.
    auto limit400 = refuse(400, R"({"statusMessage":"Only 5 leases.","data":{"code":"ring_lease_limit"}})");
    EXPECT_EQ(limit400.message, "This CLI token already holds the maximum number of team vault key leases.");
    EXPECT_TRUE(limit400.hint);
    // An unfamiliar code passes through with its case unchanged.
    EXPECT_EQ(refuse(409, R"({"data":{"code":"Ring_lease_limit"}})").code, "Ring_lease_limit");
}

}  // namespace
}  // namespace qvl::relay
