#pragma once
// The service client: one HTTPS origin, the CLI token, and the request core
// that every call to the service goes through (headers, deadline until the
// answer's head, stall timer while its body arrives, refused redirects, no
// retries). Calls are synchronous and blocking; a CancelToken aborts them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "platform/cancel.hpp"
#include "platform/secure.hpp"
#include "text/secure_json.hpp"

namespace qvl::api {

inline constexpr const char* kCliVersion = QVL_VERSION;
inline constexpr const char* kUserAgent = "qvl/" QVL_VERSION;

enum class Method { Get, Post, Patch, Delete };
const char* method_name(Method m);
// POST and PATCH may change something on the service; the others may be repeated.
inline bool is_idempotent(Method m) { return m != Method::Post && m != Method::Patch; }

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The largest answer body read: far above the largest real answer (a secret
// answer carries at most 64 MiB of sealed content), so a runaway answer
// ends the call instead of exhausting memory.
inline constexpr std::uint64_t kMaxAnswerBytes = 256ull * 1024 * 1024;

// Timing and size limit of every call. Fixed in the program; tests shorten them.
struct Timing {
    std::uint64_t min_rate = 32768;  // bytes per second of request body
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::milliseconds response_timeout{120000};
    std::chrono::milliseconds stall_timeout{60000};
    std::uint64_t max_answer_bytes = kMaxAnswerBytes;
};

// A raw answer: status and body bytes (wiped on release).
struct HttpResponse {
    std::uint16_t status = 0;
    SecretBytes body;
};

// An answer that is neither 2xx nor 3xx, its body read as JSON (null when
// empty or not JSON).
struct ApiFailure {
    std::uint16_t status = 0;
    nlohmann::json body;
};

class ApiClient {
public:
    // Validates the origin and builds the client; the token is kept for the
    // calls that need it.
    static ApiClient create(std::string_view server, std::optional<std::string_view> token, Timing timing = {});

    const std::string& origin() const { return origin_; }
    bool has_token() const { return token_ != nullptr; }
    const Timing& timing() const { return timing_; }

    // {origin}/api/{segments...}[?query]; refuses empty, "." and ".." segments
    // and any result not below {origin}/api/.
    std::string endpoint_url(const std::vector<std::string>& segments, const QueryPairs& query = {}) const;

    // One exchange. Does not judge the status except that a failed read of a
    // body is reported by the request core's rules (outcome_unknown for a
    // non-idempotent 2xx).
    HttpResponse send(Method method, const std::string& url, const SecretBytes* body, bool needs_auth,
                      const CancelToken& cancel = CancelToken::none()) const;

    // The whole-deadline of a call with a request body of `body_len` bytes.
    std::chrono::milliseconds deadline_for(std::size_t body_len) const;

    struct Shared;

private:
    ApiClient() = default;
    std::string origin_;
    std::shared_ptr<const SecretString> token_;
    Timing timing_;
    std::shared_ptr<Shared> shared_;
};

// One call as the caller describes it.
struct ApiRequest {
    Method method = Method::Get;
    std::vector<std::string> segments;
    QueryPairs query;
    bool needs_auth = true;
    // Marks objects that repeat a key (see wire.hpp) for readers that refuse them.
    bool mark_duplicate_keys = false;
};

// The JSON value of a 2xx answer, or the refusal of any other non-3xx answer.
using ApiResult = std::variant<nlohmann::json, ApiFailure>;

ApiResult api_request(const ApiClient& client, const ApiRequest& req, const CancelToken& cancel = CancelToken::none());
// The same with a compact JSON body.
ApiResult api_request_json(const ApiClient& client, const ApiRequest& req, const SecretBytes& body,
                           const CancelToken& cancel = CancelToken::none());
ApiResult api_request_json(const ApiClient& client, const ApiRequest& req, const nlohmann::json& body,
                           const CancelToken& cancel = CancelToken::none());

// The 2xx value, or throws the map_api_error error of a refusal.
nlohmann::json expect_success(ApiResult result);

// One call: the 2xx answer's wiped bytes as they came (answers that carry
// secrets go to a reader that keeps no plain copy), or the refusal of any
// other non-3xx answer (its body read as JSON); a redirect is refused.
std::variant<HttpResponse, ApiFailure> api_exchange(const ApiClient& client, const ApiRequest& req,
                                                    const SecretBytes* body,
                                                    const CancelToken& cancel = CancelToken::none());
// The 2xx answer's bytes of api_exchange, or throws the map_api_error error of a refusal.
SecretBytes expect_success_bytes(std::variant<HttpResponse, ApiFailure> result);
// Parses an answer body like parse_answer (an empty body or one that is not
// JSON reads as null, repeated keys marked on request), with the program's
// own reader: strings in wiped memory; unlike parse_answer, a lone surrogate
// escape makes the body unreadable.
SecureJson parse_secure_answer(const SecretBytes& body, bool mark_duplicate_keys = false);

// The redirect refusal: "The server answered with a redirect ({}); ..." with the status.
CliError redirect_error(std::uint16_t status);
// Parses an answer body: an empty body or one that is not JSON reads as null.
// A lone UTF-16 surrogate escape reads as U+FFFD (these answers carry no secrets).
nlohmann::json parse_answer(const SecretBytes& body, bool mark_duplicate_keys = false);
// Writes a value as compact JSON into a wiped buffer; writer failures become "Invalid JSON: {}".
SecretBytes to_compact_json(const nlohmann::json& value);
SecretBytes to_compact_json(const nlohmann::ordered_json& value);

}  // namespace qvl::api
