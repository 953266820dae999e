#include "api/client.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include <sys/socket.h>

#include <curl/curl.h>

#include "url/url.hpp"
#include "api/client_detail.hpp"
#include "api/curl_memory.hpp"
#include "api/resolve.hpp"
#include "api/trust_store.hpp"
#include "api/wire.hpp"
#include "error/api_error.hpp"
#include "error/memory_end.hpp"
#include "text/output.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace qvl::api {

namespace {

constexpr std::size_t kMaxInitialBody = 64u * 1024u * 1024u;

// The proxy settings of the environment, either case; the lower-case name
// wins when both are set.
std::optional<std::string> env_either(const char* lower, const char* upper) {
    if (auto v = platform::env_nonempty(lower)) return v;
    return platform::env_nonempty(upper);
}

// Whole seconds when the duration is whole, else with its fraction.
std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    std::string s = std::to_string(ms / 1000) + ".";
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return s + frac;
}

bool has_control_char(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Form encoding of one query key or value.
std::string form_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

struct SlistGuard {
    curl_slist* list = nullptr;
    const char* what = "the request's headers";
    ~SlistGuard() {
        // The Authorization line holds the token: wipe every line before release.
        for (curl_slist* p = list; p != nullptr; p = p->next)
            if (p->data != nullptr) secure_zero(p->data, std::strlen(p->data));
        curl_slist_free_all(list);
    }
    void append(const char* line) {
        curl_slist* n = curl_slist_append(list, line);
        if (n == nullptr) throw CliError::out_of_memory(what);
        list = n;
    }
};

}  // namespace

const char* method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

// What the calls of one client (and its copies, which may run side by side)
// share: the addresses the client looked up, which it hands libcurl, libcurl's
// DNS cache and TLS sessions, which libcurl lets threads share under the
// locks below, and the route (the proxy of the environment, and the names to
// look up) worked out when the client was built. Connections are not shared
// between threads: each transfer borrows a multi handle, whose connection
// cache it alone uses, and gives it back for the next call to reuse.
struct ApiClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    Route route;
    ResolvedNames names;
    std::mutex idle_lock;
    std::vector<CURLM*> idle;  // multi handles not in use, with their connections

    ~Shared() {
        for (CURLM* m : idle) curl_multi_cleanup(m);
        if (share != nullptr) curl_share_cleanup(share);
    }

    CURLM* borrow_multi() {
        {
            std::lock_guard hold(idle_lock);
            if (!idle.empty()) {
                CURLM* m = idle.back();
                idle.pop_back();
                return m;
            }
        }
        return curl_multi_init();
    }
    void give_back(CURLM* m) noexcept {
        try {
            std::lock_guard hold(idle_lock);
            idle.push_back(m);
            return;
        } catch (...) {
        }
        curl_multi_cleanup(m);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
        static_cast<Shared*>(p)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* p) {
        static_cast<Shared*>(p)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }
};

ApiClient ApiClient::create(std::string_view server, std::optional<std::string_view> token, Timing timing) {
    std::string origin = validate_server_url(server);
    auto parsed = url::parse_url(origin);
    if (!parsed || !parsed->host) throw CliError::usage("Invalid server URL");

    init_curl_with_wiping_memory();
    // Once, before any connection: none loads it wherever memory then stands.
    if (parsed->scheme == "https") prepare_tls();
    auto shared = std::make_shared<Shared>();
    shared->share = curl_share_init();
    // libcurl makes its handles after its global set-up only as memory allows.
    if (shared->share == nullptr) throw CliError::out_of_memory("the HTTP client's connection pool");
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    for (curl_lock_data d : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, d);
        if (rc == CURLSHE_NOMEM) throw CliError::out_of_memory("the HTTP client's connection pool");
        if (rc != CURLSHE_OK) throw CliError::general(std::string("HTTP client error: ") + curl_share_strerror(rc));
    }
    std::optional<std::string> proxy =
        parsed->scheme == "https" ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
    if (!proxy) proxy = env_either("all_proxy", "ALL_PROXY");
    shared->route = route_to(origin, proxy, env_either("no_proxy", "NO_PROXY"));

    ApiClient c;
    c.origin_ = std::move(origin);
    if (token) c.token_ = std::make_shared<const SecretString>(*token);
    c.timing_ = timing;
    c.shared_ = std::move(shared);
    return c;
}

std::string ApiClient::endpoint_url(const std::vector<std::string>& segments, const QueryPairs& query) const {
    std::string out = origin_ + "/api";
    for (const auto& seg : segments) {
        // "." and ".." would change the path's structure: refused like an empty id.
        if (seg.empty() || seg == "." || seg == "..") throw CliError::usage("Empty identifier");
        out.push_back('/');
        out += url::encode_path_segment(seg);
    }
    if (!query.empty()) {
        out.push_back('?');
        bool first = true;
        for (const auto& [k, v] : query) {
            if (!first) out.push_back('&');
            first = false;
            out += form_encode(k);
            out.push_back('=');
            out += form_encode(v);
        }
    }
    // The origin is a serialised one and every segment is encoded whole, so
    // the request cannot leave it; this only guards the construction above.
    if (!out.starts_with(origin_ + "/api/")) throw CliError::general("Refusing a cross-origin request");
    return out;
}

std::chrono::milliseconds ApiClient::deadline_for(std::size_t body_len) const {
    std::uint64_t rate = timing_.min_rate == 0 ? 1 : timing_.min_rate;
    auto extra = std::chrono::seconds(static_cast<std::int64_t>(body_len / rate));
    return timing_.connect_timeout + timing_.response_timeout + extra;
}

namespace {

struct Exchange {
    SecretBytes body;
    std::uint64_t limit = kMaxAnswerBytes;
    bool too_large = false;
    bool refused = false;  // a chunk of the body could not be stored
    bool head_done = false;
    std::uint16_t status = 0;
    std::chrono::steady_clock::time_point last_chunk;
    CURL* easy = nullptr;
    // Why the last socket could not be opened: libcurl reports only that it
    // could not connect and keeps no errno of socket().
    int socket_errno = 0;
    bool socket_opened = false;
    // Whether libcurl may start a lookup of its own: only for a host it
    // answers itself (an address, localhost); any other it would start was
    // refused (the client hands it every name's addresses).
    bool own_lookups_allowed = false;
    bool own_lookup_refused = false;
};

// libcurl's resolver thread never runs: glibc crashes in it when refused
// memory, or leaves its lock held, and libcurl joins it for ever.
int before_own_lookup(void*, void*, void* p) {
    auto* x = static_cast<Exchange*>(p);
    if (x->own_lookups_allowed) return 0;
    x->own_lookup_refused = true;
    return 1;
}

curl_socket_t open_socket(void* p, curlsocktype, curl_sockaddr* address) {
    auto* x = static_cast<Exchange*>(p);
    // Close-on-exec: a program or browser qvl starts never holds a connection.
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD)
        x->socket_errno = errno;
    else
        x->socket_opened = true;
    return fd;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    std::size_t len = size * n;
    if (x->head_done) return len;  // trailers: ignored, the stall timer keeps running
    bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
    if (!blank) return len;
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // an informational head; the real one follows
    x->head_done = true;
    x->status = static_cast<std::uint16_t>(code);
    x->last_chunk = std::chrono::steady_clock::now();
    curl_off_t cl = -1;
    if (curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl > 0) {
        try {
            x->body.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>({static_cast<std::uint64_t>(cl), kMaxInitialBody, x->limit})));
        } catch (const std::bad_alloc&) {
            // The buffer grows as the chunks come instead.
        }
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    std::size_t len = size * n;
    if (!x->head_done) {
        long code = 0;
        curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
        x->head_done = true;
        x->status = static_cast<std::uint16_t>(code);
    }
    if (x->body.size() + static_cast<std::uint64_t>(len) > x->limit) {
        x->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    try {
        x->body.insert(x->body.end(), reinterpret_cast<std::uint8_t*>(data),
                       reinterpret_cast<std::uint8_t*>(data) + len);
    } catch (const std::bad_alloc&) {
        x->refused = true;
        return 0;  // no exception may cross libcurl: ends the transfer with a write error
    }
    x->last_chunk = std::chrono::steady_clock::now();
    return len;
}

}  // namespace

bool detail::resolved_without_lookup(const std::string& url) {
    const std::optional<url::Url> u = url::parse_url(url);  // as libcurl, the numeric forms of IPv4 made dotted
    return u && u->host && answered_without_lookup(*u->host);
}

namespace {

bool is_connect_code(CURLcode c) {
    switch (c) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_URL_MALFORMAT:
            return true;
        default:
            return false;
    }
}

struct EasyGuard {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ApiClient::Shared* owner = nullptr;  // where the multi handle goes back
    bool added = false;
    ~EasyGuard() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) owner->give_back(multi);
    }
};

// One exchange's handles and everything libcurl points to; the guard comes
// last, so the handles go before what they point to.
struct Transfer {
    Exchange x;
    std::array<char, CURL_ERROR_SIZE + 1> errbuf{};
    SlistGuard headers;
    SlistGuard resolve{nullptr, "the request's addresses"};  // those of the route's names
    EasyGuard g;
};

// What a request is made of.
struct RequestParts {
    Method method;
    const std::string& url;
    const SecretBytes* body;
    const SecretString* token;  // null: no Authorization header
    const Timing& timing;
    std::chrono::milliseconds connect_timeout;  // what is left of timing's after the lookups
    ApiClient::Shared& shared;
};

// Step 1: the handles, the headers and every option of the request.
void build_request(Transfer& t, const RequestParts& r) {
    t.g.easy = curl_easy_init();
    t.g.multi = r.shared.borrow_multi();
    t.g.owner = &r.shared;
    if (t.g.easy == nullptr || t.g.multi == nullptr) throw CliError::out_of_memory("starting a request");
    t.x.easy = t.g.easy;
    t.x.limit = r.timing.max_answer_bytes;
    t.headers.append("x-qvl-cli-version: " QVL_VERSION);
    t.headers.append("Accept: application/json");
    t.headers.append("Expect:");
    if (r.token != nullptr) {
        SecretString line("Authorization: Bearer ");
        line += r.token->view();
        t.headers.append(line.c_str());
    }

    CURL* e = t.g.easy;
    // libcurl copies these texts: a copy refused for memory would surface
    // later as a request without a URL or proxy.
    auto copied = [](CURLcode rc) {
        if (rc == CURLE_OUT_OF_MEMORY) throw CliError::out_of_memory("starting a request");
    };
    copied(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
    copied(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    copied(curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_SHARE, r.shared.share);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (r.url.starts_with("https:") && !use_shared_trust_store(e))
        throw CliError::general("HTTP client error: cannot set the trust store");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // The route's proxy, or none where no_proxy exempts the origin: libcurl
    // neither reads the environment (an empty value) nor decides again.
    copied(curl_easy_setopt(e, CURLOPT_PROXY, r.shared.route.proxy.c_str()));
    copied(curl_easy_setopt(e, CURLOPT_NOPROXY, ""));
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve.list);
    t.x.own_lookups_allowed = r.shared.route.answered_by_libcurl;
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &before_own_lookup);
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &t.x);
    // No resolver thread of libcurl's is ever joined on cleanup.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t.x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t.x);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t.x);

    switch (r.method) {
        case Method::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
        case Method::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
        case Method::Patch: copied(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH")); break;
        case Method::Delete: copied(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE")); break;
    }
    if (r.body != nullptr) {
        t.headers.append("Content-Type: application/json");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->empty() ? "" : reinterpret_cast<const char*>(r.body->data()));
    } else if (r.method == Method::Post || r.method == Method::Patch) {
        t.headers.append("Content-Type:");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.list);
}

enum class TransferEnd { Done, Deadline, Stall, NoMemory };

// Step 2: runs the transfer until it ends, the head misses its deadline, the
// body stalls or `cancel` fires (the interrupted error). `result` is
// libcurl's own outcome of a transfer that ended.
TransferEnd run_transfer(Transfer& t, std::chrono::steady_clock::time_point head_deadline,
                         std::chrono::milliseconds stall_timeout, const CancelToken& cancel, const RefusalWatch& watch,
                         CURLcode& result) {
    if (const CURLMcode rc = curl_multi_add_handle(t.g.multi, t.g.easy); rc != CURLM_OK) {
        if (rc == CURLM_OUT_OF_MEMORY) throw CliError::out_of_memory("starting a request");
        throw CliError::general("HTTP client error: cannot start a request");
    }
    t.g.added = true;

    CURLM* multi = t.g.multi;
    CancelCallback wake(cancel, [multi] { curl_multi_wakeup(multi); });

    using clock = std::chrono::steady_clock;
    result = CURLE_OK;
    for (;;) {
        if (cancel.cancelled()) throw interrupted_error(cancel.signal(), "Interrupted.");
        int running = 0;
        if (curl_multi_perform(multi, &running) == CURLM_OUT_OF_MEMORY) return TransferEnd::NoMemory;
        // libcurl or OpenSSL was refused memory: ended here, for libcurl may
        // lose track of the connection without failing the transfer (which
        // then waits out its deadline while the answer lies unread).
        if (watch.refused()) return TransferEnd::NoMemory;
        int left = 0;
        bool finished = false;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == t.g.easy) {
                finished = true;
                result = m->data.result;
            }
        }
        if (finished) return TransferEnd::Done;
        auto now = clock::now();
        clock::time_point until;
        if (!t.x.head_done) {
            if (now >= head_deadline) return TransferEnd::Deadline;
            until = head_deadline;
        } else {
            until = t.x.last_chunk + stall_timeout;
            if (now >= until) return TransferEnd::Stall;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 1000)), nullptr) ==
            CURLM_OUT_OF_MEMORY)
            return TransferEnd::NoMemory;
    }
}

// What the outcome's errors say about the request.
struct OutcomeContext {
    Method method;
    const std::string& origin;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds stall_timeout;
    // An allocation was refused on this thread during the transfer: libcurl
    // and OpenSSL tell that in words of their own (a write error, a CA file
    // that could not be set, a context that could not be made) or not at all.
    bool refused;
};

// Step 3: the answer of a transfer that ended well, or the error that says
// what failed and whether a change may have been applied.
HttpResponse classify_outcome(Transfer& t, TransferEnd end, CURLcode result, const OutcomeContext& c) {
    const bool idempotent = is_idempotent(c.method);
    auto fail_before_head = [&](const std::string& cause, bool connect_failed) -> CliError {
        if (idempotent || connect_failed) return CliError::general("Cannot reach " + c.origin + ": " + cause);
        return outcome_unknown_error(method_name(c.method), c.origin, cause);
    };
    auto fail_body = [&](const std::string& cause) -> CliError {
        if (idempotent || t.x.status < 200 || t.x.status > 299)
            return CliError::general("Failed to read the server response: " + cause);
        return outcome_unknown_error(method_name(c.method), c.origin,
                                     "the server answered HTTP " + std::to_string(t.x.status) +
                                         " but its response could not be read: " + cause);
    };

    CURL* e = t.g.easy;
    // Whether the request may have reached the service: once the answer's
    // head came, as it said; before, once anything was sent.
    auto may_have_been_applied = [&] {
        if (idempotent) return false;
        if (t.x.head_done) return t.x.status >= 200 && t.x.status <= 299;
        curl_off_t pre = 0;
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
        return pre != 0;
    };
    // Memory is the cause, whatever libcurl says: told as a shortage, and for
    // a change that may have been applied as such, with memory as the cause.
    auto fail_for_memory = [&]() -> CliError {
        if (!may_have_been_applied()) return CliError::out_of_memory("the request to " + c.origin);
        return outcome_unknown_for_want_of_memory(method_name(c.method), c.origin,
                                                  "out of memory: the system refused memory for the exchange");
    };

    if (end == TransferEnd::NoMemory || t.x.refused || (end == TransferEnd::Done && result == CURLE_OUT_OF_MEMORY))
        throw fail_for_memory();
    if (end == TransferEnd::Deadline)
        throw fail_before_head("no response within " + seconds_text(c.deadline) + " s", false);
    if (end == TransferEnd::Stall) throw fail_body("the transfer stalled for " + seconds_text(c.stall_timeout) + " s");
    if (t.x.own_lookup_refused)
        throw CliError::general("HTTP client error: libcurl was to look up a name the client had not resolved");
    if (t.x.too_large) throw fail_body("the answer is larger than " + format_byte_size(t.x.limit));
    if (result != CURLE_OK) {
        // A host libcurl resolves without a lookup (an address, localhost):
        // it fails to "resolve" one only when refused the memory to hold it.
        if (c.refused || (!t.x.socket_opened && (t.x.socket_errno == ENOMEM || t.x.socket_errno == ENOBUFS)) ||
            (result == CURLE_COULDNT_RESOLVE_HOST && detail::resolved_without_lookup(c.origin)))
            throw fail_for_memory();
        // Out of descriptors: a limit of this process or system, not the
        // server; nothing was sent.
        if (!t.x.socket_opened && (t.x.socket_errno == EMFILE || t.x.socket_errno == ENFILE)) {
            CliError e = CliError::from_io_error("cannot open a socket for " + c.origin + ": " +
                                                 platform::IoError(t.x.socket_errno).text());
            e.os_error = t.x.socket_errno;
            throw e;
        }
        TransportFailure f;
        f.timed_out = result == CURLE_OPERATION_TIMEDOUT;
        std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf.data()) : std::string(curl_easy_strerror(result));
        // No socket could be opened at all: that is the cause, not the
        // server libcurl's text blames.
        if (!t.x.socket_opened && t.x.socket_errno != 0)
            text = "cannot open a socket: " + platform::IoError(t.x.socket_errno).text();
        f.causes.push_back(std::move(text));
        if (!t.x.head_done) {
            curl_off_t pre = 0;
            curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
            long connect_code = 0;
            curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
            f.connect_failed = is_connect_code(result) || pre == 0 || (connect_code != 0 && connect_code != 200);
            throw fail_before_head(describe_transport_error(f), f.connect_failed);
        }
        throw fail_body(describe_transport_error(f));
    }
    if (!t.x.head_done) {
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        t.x.status = static_cast<std::uint16_t>(code);
    }
    return HttpResponse{t.x.status, std::move(t.x.body)};
}

}  // namespace

HttpResponse ApiClient::send(Method method, const std::string& url, const SecretBytes* body, bool needs_auth,
                             const CancelToken& cancel) const {
    const auto deadline = deadline_for(body != nullptr ? body->size() : 0);
    if (needs_auth && !token_) throw auth_required_error("You are not logged in.");
    if (needs_auth && has_control_char(token_->view())) {
        // Nothing left this machine, so even a POST cannot have been applied.
        throw CliError::general("Cannot reach " + origin_ + ": " +
                                describe_transport_error(
                                    {false, false, {"the CLI token contains a control character and cannot be sent"}}));
    }

    // Nothing is sent once cancelled; a write sent under a token that spares
    // writes is not torn off halfway.
    if (cancel.cancelled()) throw interrupted_error(cancel.signal(), "Interrupted.");
    const CancelToken& abort = cancel.spares_writes() && !is_idempotent(method) ? CancelToken::none() : cancel;

    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    Transfer t;
    // The names first, within the connect timeout, which libcurl's own
    // lookup counted in too; nothing is sent before they are known.
    const auto lookups_until = started + timing_.connect_timeout;
    for (const NameToResolve& name : shared_->route.names)
        t.resolve.append(
            shared_->names.entry_for(name, lookups_until, timing_.connect_timeout, origin_, cancel).c_str());
    using std::chrono::milliseconds;
    const auto connect_left =
        std::max(std::chrono::duration_cast<milliseconds>(lookups_until - clock::now()), milliseconds(1));
    build_request(t, RequestParts{method, url, body, needs_auth ? token_.get() : nullptr, timing_, connect_left,
                                  *shared_});
    CURLcode result = CURLE_OK;
    const RefusalWatch watch;
    TransferEnd end = run_transfer(t, started + deadline, timing_.stall_timeout, abort, watch, result);
    return classify_outcome(t, end, result,
                            OutcomeContext{method, origin_, deadline, timing_.stall_timeout, watch.refused()});
}

CliError redirect_error(std::uint16_t status) {
    return CliError::general("The server answered with a redirect (" + std::to_string(status) +
                             "); refusing to follow it. Check the server URL.")
        .with_status(status);
}

namespace {

[[noreturn]] void answer_out_of_memory() { throw CliError::out_of_memory("reading the server's answer"); }

// The value of the "\uXXXX" escape at text[i], or -1 when none stands there.
int unicode_escape_at(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = text[k];
        const int d = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// nlohmann's parser refuses a lone UTF-16 surrogate escape, so one odd text
// would void a whole answer (a team's listing for one asset's name). A copy
// with each such escape turned into "\ufffd" (the same length) when there is
// one: the text then reads U+FFFD, as ill-formed UTF-8 in received text does.
// Only for answers without secrets; their own readers keep refusing it.
std::optional<SecretBytes> with_lone_surrogates_replaced(std::string_view text) {
    std::optional<SecretBytes> out;
    // Outside strings a backslash is already invalid JSON, so escapes are
    // found without tracking where strings start.
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
        const int unit = unicode_escape_at(text, i);
        if (unit < 0) {
            i += 2;  // another escape, or a bad one the parser refuses
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = unicode_escape_at(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
        } else if (unit < 0xDC00 || unit > 0xDFFF) {
            i += 6;
            continue;
        }
        if (!out) out.emplace(text.begin(), text.end());
        std::memcpy(out->data() + i, "\\ufffd", 6);
        i += 6;
    }
    return out;
}

}  // namespace

nlohmann::json parse_answer(const SecretBytes& body, bool mark_duplicate_keys) {
    if (body.empty()) return nullptr;
    try {
        const std::optional<SecretBytes> mended =
            with_lone_surrogates_replaced(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        const SecretBytes& text = mended ? *mended : body;
        const char* begin = reinterpret_cast<const char*>(text.data());
        nlohmann::json v = parse_json_text(std::string_view(begin, text.size()), mark_duplicate_keys);
        if (v.is_discarded()) return nullptr;
        return v;
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        answer_out_of_memory();
    }
}

SecureJson parse_secure_answer(const SecretBytes& body, bool mark_duplicate_keys) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // A leading byte-order mark is passed over, as nlohmann's parser does.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    try {
        std::optional<SecureJson> v = mark_duplicate_keys ? parse_marking_json(text) : parse_lenient_json(text);
        if (!v) return nullptr;
        return std::move(*v);
    } catch (const std::bad_alloc&) {
        answer_out_of_memory();
    }
}

std::variant<HttpResponse, ApiFailure> api_exchange(const ApiClient& client, const ApiRequest& req,
                                                    const SecretBytes* body, const CancelToken& cancel) {
    HttpResponse resp =
        client.send(req.method, client.endpoint_url(req.segments, req.query), body, req.needs_auth, cancel);
    if (resp.status >= 300 && resp.status <= 399) throw redirect_error(resp.status);
    if (resp.status >= 200 && resp.status <= 299) return resp;
    return ApiFailure{resp.status, parse_answer(resp.body, req.mark_duplicate_keys)};
}

namespace {

// The 2xx answer read as JSON, or the refusal.
ApiResult finish(std::variant<HttpResponse, ApiFailure> r, const ApiRequest& req) {
    if (auto* f = std::get_if<ApiFailure>(&r)) return std::move(*f);
    return parse_answer(std::get<HttpResponse>(r).body, req.mark_duplicate_keys);
}

}  // namespace

SecretBytes expect_success_bytes(std::variant<HttpResponse, ApiFailure> result) {
    if (auto* f = std::get_if<ApiFailure>(&result)) throw map_api_error(f->status, f->body);
    return std::move(std::get<HttpResponse>(result).body);
}

ApiResult api_request(const ApiClient& client, const ApiRequest& req, const CancelToken& cancel) {
    return finish(api_exchange(client, req, nullptr, cancel), req);
}

ApiResult api_request_json(const ApiClient& client, const ApiRequest& req, const SecretBytes& body,
                           const CancelToken& cancel) {
    return finish(api_exchange(client, req, &body, cancel), req);
}

ApiResult api_request_json(const ApiClient& client, const ApiRequest& req, const nlohmann::json& body,
                           const CancelToken& cancel) {
    SecretBytes bytes = to_compact_json(body);
    return finish(api_exchange(client, req, &bytes, cancel), req);
}

nlohmann::json expect_success(ApiResult result) {
    if (auto* f = std::get_if<ApiFailure>(&result)) throw map_api_error(f->status, f->body);
    return std::move(std::get<nlohmann::json>(result));
}

namespace {

template <class J>
SecretBytes compact(const J& value) {
    try {
        SecretString text;
        text.reserve(128);
        nlohmann::detail::output_adapter<char, SecretString> out(text);
        nlohmann::detail::serializer<J> s(out, ' ', nlohmann::detail::error_handler_t::strict);
        s.dump(value, false, false, 0, 0);
        SecretBytes bytes;
        bytes.reserve(text.size() < 128 ? 128 : text.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    } catch (const nlohmann::json::exception& ex) {
        throw CliError::from_json_error(ex.what());
    }
}

}  // namespace

SecretBytes to_compact_json(const nlohmann::json& value) { return compact(value); }
SecretBytes to_compact_json(const nlohmann::ordered_json& value) { return compact(value); }

}  // namespace qvl::api
