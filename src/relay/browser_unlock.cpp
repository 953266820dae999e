/*
 * Carries one browser-approved unlock from a fresh key pair to an opened delivery. The request is
 * created with a commitment to the public half, and the user gets a link and code derived from it.
 * A loop then polls, turning each answer into a PollStep that sets the next wait or ends the loop.
 * The server hands the unlock out once, so the loop remembers whether an unreadable answer may
 * have been that delivery. An interrupt, the deadline or repeated failures withdraw the request
 * first, and the state the withdrawal reports helps choose the error; a refusal by the server is
 * thrown without a withdrawal.
 */
#include "relay/browser_unlock.hpp"

#include <algorithm>

#include "api/endpoints.hpp"
#include "text/output.hpp"
#include "error/api_error.hpp"
#include "error/closures.hpp"
#include "platform/task_set.hpp"
#include "relay/relay_errors.hpp"

namespace qvl::relay {

namespace {

using Clock = std::chrono::steady_clock;
using api::json;

// Keeps a server-chosen interval within 1 to 10 seconds: 0 becomes 1, so the loop cannot poll
// without pause, and 60 becomes 10.
std::uint64_t clamp_interval(std::uint64_t s) { return std::clamp<std::uint64_t>(s, 1, 10); }

CliError general(std::string code, std::string message) {
    return CliError(ErrorKind::General, std::move(code), std::move(message));
}

CliError expired_error() {
    return general("unlock_request_expired",
                   "The unlock request expired before qvl collected it. Run `qvl unlock` again.");
}

CliError delivery_lost_error() {
    return general("unlock_delivery_lost",
                   "The connection dropped while qvl was collecting the unlock, and the server only hands it out "
                   "once. Nothing was saved. Run `qvl unlock` again.");
}

CliError request_used_error() {
    return general("unlock_request_used", "This unlock request was already used. Run `qvl unlock` again.");
}

// Walks nested object keys and gives nullptr as soon as a step is missing or its parent is not an
// object. The result points into `body`, so it must not outlive it.
const json* pointer(const json& body, std::initializer_list<const char*> path) {
    const json* v = &body;
    for (const char* k : path) {
        if (!v->is_object()) return nullptr;
        auto it = v->find(k);
        if (it == v->end()) return nullptr;
        v = &*it;
    }
    return v;
}

api::UnlockRequestCreated create_request(const api::ApiClient& client, const std::string& commitment,
                                         const std::optional<KeyringTarget>& target) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["purpose"] = target ? "keyring" : "personal";
    body["keyCommitment"] = commitment;
    if (target) {
        body["teamId"] = target->teamId;
        body["keyring"] = target->keyring;
    }
    api::ApiRequest req = api::endpoint_request(api::Endpoint::CreateUnlockRequest);
    SecretBytes bytes = api::to_compact_json(body);
    api::HttpResponse resp = client.send(req.method, client.endpoint_url(req.segments), &bytes, true);
    // Tested before the body is parsed, so a redirect is reported as one whatever its body holds.
    if (resp.status >= 300 && resp.status <= 399) throw api::redirect_error(resp.status);
    json value = api::parse_answer(resp.body);
    if (resp.status >= 200 && resp.status <= 299) {
        auto created = api::UnlockRequestCreated::deserialize(value);
        if (!created) throw unlock_relay_invalid_error();
        return created.take();
    }
    throw start_unlock_request_error(api::ApiFailure{resp.status, std::move(value)});
}

// Turns an answer or a thrown CliError into a step, so the loop alone decides whether to go on. A
// refusal that came back as an ApiFailure is classified by poll_unlock_request.
PollStep poll_once(const api::ApiClient& client, const std::string& requestId, const CancelToken& token) {
    PollStep step;
    try {
        api::ApiResult r = api::api_request_json(
            client, api::endpoint_request(api::Endpoint::PollUnlockRequest, {requestId}), json::object(), token);
        if (auto* f = std::get_if<api::ApiFailure>(&r)) return poll_unlock_request(*f);
        auto poll = UnlockPoll::deserialize(std::get<json>(r));
        if (!poll) {
            // An answer that cannot be read may have been the one-time delivery. Transient, unlike
            // Unreachable, makes the loop remember that.
            step.kind = PollStep::Kind::Transient;
            step.text = "the server's answer could not be read";
            return step;
        }
        if (auto* p = std::get_if<UnlockPending>(&poll->value)) {
            step.kind = PollStep::Kind::Pending;
            step.interval = p->interval;
        } else {
            step.kind = PollStep::Kind::Approved;
            step.approved = std::move(std::get<UnlockApproved>(poll->value));
        }
        return step;
    } catch (CliError& e) {
        // Tested before the missing status: with an unknown outcome the server may have acted on
        // the poll, and calling that Unreachable would lose the hint that the delivery may be
        // gone.
        if (e.code == "outcome_unknown") {
            step.kind = PollStep::Kind::Transient;
            step.text = e.message;
        } else if (!e.status) {
            step.kind = PollStep::Kind::Unreachable;
            step.text = e.message;
        } else {
            step.kind = PollStep::Kind::Failed;
            step.error = std::move(e);
        }
        return step;
    }
}

}  // namespace

bool InterruptWaiter::poll() {
    // started_ is set before the attempt, so a listener that could not be installed is not tried
    // again on later polls. The answer then rests on the token alone.
    if (!started_) {
        started_ = true;
        try {
            scope_.emplace(token_);
        } catch (...) {
            // Without a listener the interrupt keeps its default effect.
        }
    }
    if (token_.cancelled()) {
        scope_.reset();
        return true;
    }
    return false;
}

// The status decides first for 429 and 5xx, whatever code the body carries; after that the error
// code leads, and a bare 410 counts as expired. Only RateLimited and Transient let the loop
// continue.
PollStep poll_unlock_request(const api::ApiFailure& response) {
    PollStep step;
    const auto code = parse_error_body(response.body);
    if (response.status == 429) {
        step.kind = PollStep::Kind::RateLimited;
        const json* iv = pointer(response.body, {"data", "interval"});
        // The number may be held as unsigned or signed. A negative, fractional or missing interval
        // leaves the field empty, and the loop falls back on its own back-off.
        if (iv && iv->is_number_unsigned()) step.interval = iv->get<std::uint64_t>();
        else if (iv && iv->is_number_integer() && iv->get<std::int64_t>() >= 0)
            step.interval = static_cast<std::uint64_t>(iv->get<std::int64_t>());
        return step;
    }
    if (response.status >= 500 && response.status <= 599) {
        step.kind = PollStep::Kind::Transient;
        step.text = "the server answered HTTP " + std::to_string(response.status);
        return step;
    }
    step.kind = PollStep::Kind::Failed;
    // Puts the HTTP status on the error and moves `step` out, so it may be called only once, as
    // the return value.
    auto failed = [&](CliError e) {
        e.status = response.status;
        step.error = std::move(e);
        return std::move(step);
    };
    if (!code) {
        if (response.status == 410) return failed(expired_error());
        return failed(map_api_error(response.status, response.body));
    }
    // Carries no error of its own: only the loop knows whether an earlier answer was lost, which
    // decides between a lost delivery and a request already used.
    if (*code == "unlock_request_used") {
        step.kind = PollStep::Kind::Used;
        return step;
    }
    if (*code == "unlock_request_denied")
        return failed(CliError(ErrorKind::Access, "unlock_request_denied", "The unlock request was denied in the browser."));
    if (*code == "unlock_request_cancelled") {
        CliError e = general("unlock_request_cancelled",
                             "The unlock request was cancelled (a newer `qvl unlock` replaced it, or the CLI token "
                             "was revoked).");
        if (const json* reason = pointer(response.body, {"data", "reason"})) e.with_details(json{{"reason", *reason}});
        return failed(std::move(e));
    }
    if (*code == "unlock_request_not_found")
        return failed(general("unlock_request_not_found",
                              "The server no longer knows this unlock request. Run `qvl unlock` again."));
    // The status is consulted only after the specific codes above, so a 410 with
    // "unlock_request_denied" still reads as denied, not expired.
    if (*code == "unlock_request_expired" || response.status == 410) return failed(expired_error());
    if (auto e = relay_error_message(*code, service_message(response.body, MessageKeys::StatusMessageOnly)))
        return failed(std::move(*e));
    return failed(map_api_error(response.status, response.body));
}

// Explains a wait that ran out, from the state the withdrawal reported. "delivered" means the
// server handed the unlock out although no approval was received here; no state, or an unknown
// one, claims neither collection nor withdrawal.
CliError unlock_poll_error(const std::optional<std::string>& state) {
    const std::string s = state.value_or("");
    if (s == "expired") return expired_error();
    if (s == "cancelled")
        return general("unlock_request_expired",
                       "The wait for this unlock ended; the request was withdrawn. Run `qvl unlock` again.");
    if (s == "delivered") return delivery_lost_error();
    if (s == "denied")
        return CliError(ErrorKind::Access, "unlock_request_denied", "The unlock request was denied in the browser.");
    return general("unlock_poll_failed",
                   "qvl couldn't confirm whether the unlock was collected or the request was withdrawn. Nothing was "
                   "saved. Run `qvl unlock` again.");
}

CliError cancel_message(const std::optional<std::string>& state, std::string_view expiresAt) {
    const std::string s = state.value_or("");
    std::string m;
    if (s == "expired") m = "Cancelled. The unlock request had already expired.";
    else if (s == "cancelled") m = "Cancelled. The unlock request was withdrawn.";
    else if (s == "delivered") m = "Cancelled. The server had already handed out the unlock; qvl discarded it and saved nothing.";
    else if (s == "denied") m = "Cancelled. The unlock request had already been denied.";
    else
        m = "Cancelled. qvl couldn't confirm the request was withdrawn; it expires by itself at " +
            clip_text(expiresAt, kClipDefault) + " and is useless without this process.";
    return interrupted_error(2, std::move(m));
}

// Best effort: a refusal, an unexpected answer, the time limit and any exception all come back as
// nullopt, so callers can build their own error without this one replacing it.
std::optional<std::string> cancel_unlock_request(const api::ApiClient& client, const std::string& requestId) {
    try {
        // The client and id are captured by value, so the call depends on nothing in this frame
        // should it still be running when the limit passes.
        auto state = rt::call_with_time_limit(kCancelLimit, [client, requestId](const CancelToken& token) {
            api::ApiResult r =
                api::api_request(client, api::endpoint_request(api::Endpoint::CancelUnlockRequest, {requestId}), token);
            const json* v = std::get_if<json>(&r);
            if (!v) return std::optional<std::string>();
            // The state is accepted in two shapes: ["cancelled"] and {"state": "cancelled"} both
            // give "cancelled".
            if (v->is_array() && v->size() == 1 && (*v)[0].is_string()) return std::optional((*v)[0].get<std::string>());
            if (v->is_object()) {
                auto it = v->find("state");
                if (it != v->end() && it->is_string()) return std::optional(it->get<std::string>());
            }
            return std::optional<std::string>();
        });
        return state ? std::move(*state) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

BrowserUnlock request_browser_unlock(UnlockPrompter& prompter, const api::ApiClient& client, const Profile& profile,
                                     const std::optional<KeyringTarget>& target, InterruptWaiter& interrupt) {
    RelayKeyPair keys = RelayKeyPair::generate();
    api::UnlockRequestCreated created = create_request(client, key_commitment(keys.recipient), target);
    const std::string& id = created.requestId;
    // The id goes into the link, the code and the envelope check, so a malformed one ends the
    // unlock before anything is shown.
    if (!is_request_id(id)) {
        if (!id.empty()) (void)cancel_unlock_request(client, id);
        throw unlock_relay_invalid_error();
    }
    try {
        // A request made for another purpose than the one asked for is withdrawn before the error
        // goes on, so it is not left open for approval.
        check_unlock_purpose(created, target);
    } catch (const CliError&) {
        (void)cancel_unlock_request(client, id);
        throw;
    }

    BrowserPrompt prompt;
    prompt.link = unlock_link(client.origin(), id, keys.recipient);
    prompt.code = unlock_code(id, keys.recipient);
    if (created.keyring) {
        // The server's team name wins; the target's is used only when that one is empty and a
        // target was given.
        std::string team = created.keyring->teamName.empty() && target ? target->teamName : created.keyring->teamName;
        prompt.keyringHeading = std::make_pair(created.keyring->label, std::move(team));
    }
    prompt.expiresIn = created.expiresIn;

    // Polled before the prompt, so the listener is in place by the time the user sees the link and
    // an interrupt from then on withdraws the request.
    if (interrupt.poll()) throw cancel_message(cancel_unlock_request(client, id), created.expiresAt);
    prompter.show_browser_prompt(prompt);

    const CancelToken& token = interrupt.token();
    // The server's lifetime is capped at an hour, with 5 seconds added so its own expiry answer
    // can arrive first: 600 gives 605 seconds, 86400 gives 3605. The steady clock keeps changes of
    // the system time out of it.
    const auto deadline =
        Clock::now() + std::chrono::seconds(std::min<std::uint64_t>(created.expiresIn, 3600) + 5);
    std::uint64_t interval = clamp_interval(created.interval);
    int failures = 0;
    bool maybeDelivered = false;
    std::string lastFailure;
    std::optional<UnlockApproved> approved;

    enum class End { Approved, Deadline, Failures, Interrupt };
    // Every way out of the loop names its end, so the switch below sees one.
    const End end = [&] {
        for (;;) {
            if (interrupt.poll()) return End::Interrupt;
            auto now = Clock::now();
            if (now >= deadline) return End::Deadline;
            auto wait = std::min<Clock::duration>(std::chrono::seconds(interval), deadline - now);
            // The cast drops fractions of a millisecond, so 0.4 ms left would become a wait of 0;
            // the extra millisecond carries the wait past the deadline instead of looping just
            // short of it.
            token.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1));
            if (interrupt.poll()) return End::Interrupt;
            if (Clock::now() >= deadline) return End::Deadline;
            PollStep step = poll_once(client, id, token);
            // Checked before the step is read: the interrupt also cancels the request, and its
            // error would otherwise count as a connection failure. An approval arriving at the
            // same moment is dropped.
            if (interrupt.poll()) return End::Interrupt;
            using K = PollStep::Kind;
            switch (step.kind) {
                case K::Pending:
                    // A pending answer shows the unlock has not been handed out, so earlier
                    // failures and the suspicion of a lost delivery are both cleared.
                    failures = 0;
                    maybeDelivered = false;
                    if (step.interval) interval = clamp_interval(*step.interval);
                    continue;
                case K::RateLimited:
                    // Backs off by at least 2 seconds, or to the server's larger value, up to 30:
                    // from 5, no hint gives 7, a hint of 20 gives 20 and one of 45 gives 30. The
                    // longer interval holds until a pending answer names another.
                    interval = std::min<std::uint64_t>(30, std::max(interval + 2, step.interval.value_or(0)));
                    continue;
                case K::Transient:
                    maybeDelivered = true;
                    [[fallthrough]];
                case K::Unreachable:
                    lastFailure = step.text;
                    // Only a pending answer resets the count, so a rate limit between two failures
                    // does not break the run of three.
                    if (++failures >= 3) return End::Failures;
                    continue;
                case K::Used:
                    // After an unreadable answer, "used" most likely means that answer was the
                    // delivery; without one, the request was used elsewhere.
                    throw maybeDelivered ? delivery_lost_error() : request_used_error();
                case K::Failed:
                    throw std::move(*step.error);
                case K::Approved:
                    approved = std::move(step.approved);
                    return End::Approved;
            }
        }
    }();

    switch (end) {
        case End::Interrupt:
            throw cancel_message(cancel_unlock_request(client, id), created.expiresAt);
        case End::Deadline:
            throw unlock_poll_error(cancel_unlock_request(client, id));
        case End::Failures: {
            // The withdrawal may get through where the polls did not. If it reports "delivered",
            // that says more than the last connection error, so it is thrown instead.
            auto state = cancel_unlock_request(client, id);
            if (state && *state == "delivered") throw delivery_lost_error();
            throw general("unlock_poll_failed", "qvl couldn't reach " + client.origin() +
                                                    " while waiting for approval (" + lastFailure +
                                                    "). Run `qvl unlock` again.");
        }
        case End::Approved:
            break;
    }

    EnvelopeResult env =
        decrypt_unlock_envelope(approved->ciphertext, keys.secret.data(), profile.userId, keys.recipient, created, *approved);
    // The one-time secret serves this single decryption, so it is wiped before the result is
    // examined, whether or not a delivery came out.
    keys.wipe();
    if (!env.delivery) throw relay_error(env.failure, created.purpose);
    return BrowserUnlock{std::move(created), std::move(*env.delivery)};
}

}  // namespace qvl::relay
