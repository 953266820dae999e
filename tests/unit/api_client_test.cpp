// The request core against the fake service: headers, refusals, deadline,
// stall timer, broken answers, proxies, cancellation and error mapping.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/client_detail.hpp"
#include "api/curl_memory.hpp"
#include "api/endpoints.hpp"
#include "api/lease_calls.hpp"
#include "api/resolve.hpp"
#include "assets/listing.hpp"
#include "config/session.hpp"
#include "platform/host_lookup.hpp"
#include "platform/memory_reserve.hpp"
#include "platform/stray_close.hpp"
#include "url/url.hpp"
#include "api_fake_service.hpp"
#include "fsx_test_support.hpp"
#include "refused_allocations.hpp"

namespace qvl::api {
namespace {

using json = nlohmann::json;
using test::error_of;
using namespace std::chrono_literals;

const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

class ApiClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new test::FakeService(true); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        for (const char* v : kProxyVars) unsetenv(v);
        fake_->reset();
        token_ = fake_->signed_in("write");
    }
    void TearDown() override {
        for (const char* v : kProxyVars) unsetenv(v);
    }

    ApiClient client(std::optional<std::string> token = std::nullopt, Timing t = {}) {
        return ApiClient::create(fake_->url, token ? std::optional<std::string_view>(*token) : token_, t);
    }
    static Timing fast() {
        Timing t;
        t.connect_timeout = 200ms;
        t.response_timeout = 300ms;
        t.stall_timeout = 300ms;
        return t;
    }
    static ApiRequest get(std::vector<std::string> segs) { return ApiRequest{Method::Get, std::move(segs), {}, true}; }
    static ApiRequest post(std::vector<std::string> segs) {
        return ApiRequest{Method::Post, std::move(segs), {}, true};
    }

    static test::FakeService* fake_;
    std::string token_;
};

test::FakeService* ApiClientTest::fake_ = nullptr;

// The hosts libcurl finds without a resolver, whose "Could not resolve host"
// is a refused allocation: what it makes a dotted address (as its URL parser
// does) and localhost, which it answers itself; a name, and a number that is
// no address, go to the resolver.
TEST(ServiceClientHosts, ResolvedWithoutLookup) {
    const std::pair<const char*, bool> cases[] = {
        {"https://127.0.0.1:8443", true},
        {"http://user:pass@127.0.0.1:8080", true},
        {"http://[::1]:8080", true},
        {"https://u@[2001:db8::1]", true},
        {"http://1.2.3", true},       // 1.2.0.3
        {"http://0x7f.1", true},      // 127.0.0.1
        {"http://2130706433", true},  // 127.0.0.1
        {"http://localhost:8080", true},
        {"http://LOCALHOST", true},
        {"http://api.localhost:1", true},
        {"https://vault.example", false},
        {"https://127.0.0.1.example", false},
        {"http://localhost.", false},
        {"http://notlocalhost", false},
        {"http://999.1.1.1", false},
        {"http://1.2.3.4.5", false},
        {"http://example.123", false},
        {"not a url", false},
    };
    for (const auto& [url, literal] : cases) EXPECT_EQ(detail::resolved_without_lookup(url), literal) << url;
}

// What libcurl will look up for an origin under a proxy setting, which the
// client looks up itself first: the origin without a proxy (or exempt from
// it), the proxy's host with one (libcurl's defaults of scheme and port), the
// origin too through a SOCKS proxy that resolves locally; an address or
// localhost never, and nothing for a proxy libcurl refuses.
TEST(ServiceClientHosts, NamesLookedUpPerRoute) {
    struct Case {
        const char* origin;
        std::optional<std::string> proxy;
        std::optional<std::string> no_proxy;
        std::string via;  // the proxy libcurl is given
        std::vector<std::string> names;  // host:port, "proxy " before the proxy's
        bool answered_by_libcurl;
    } cases[] = {
        {"https://vault.example", std::nullopt, std::nullopt, "", {"vault.example:443"}, false},
        {"https://vault.example.:8443", std::nullopt, std::nullopt, "", {"vault.example.:8443"}, false},
        {"https://vault.example", "http://proxy.example:3128", std::nullopt, "http://proxy.example:3128",
         {"proxy proxy.example:3128"}, false},
        {"https://vault.example", "proxy.example", std::nullopt, "proxy.example", {"proxy proxy.example:1080"}, false},
        {"https://vault.example", "https://Proxy.Example", std::nullopt, "https://Proxy.Example",
         {"proxy Proxy.Example:443"}, false},
        {"https://vault.example", "socks5://proxy.example", std::nullopt, "socks5://proxy.example",
         {"proxy proxy.example:1080", "vault.example:443"}, false},
        {"https://vault.example", "socks4://10.0.0.1:1081", std::nullopt, "socks4://10.0.0.1:1081",
         {"vault.example:443"}, true},
        {"https://vault.example", "socks5h://proxy.example", std::nullopt, "socks5h://proxy.example",
         {"proxy proxy.example:1080"}, false},
        {"https://vault.example", "socks4a://proxy.example:9", std::nullopt, "socks4a://proxy.example:9",
         {"proxy proxy.example:9"}, false},
        {"https://vault.example", "http://127.0.0.1:3128", std::nullopt, "http://127.0.0.1:3128", {}, true},
        {"https://vault.example", "http://[::1]:3128", std::nullopt, "http://[::1]:3128", {}, true},
        {"https://vault.example", "http://proxy.example", "example", "", {"vault.example:443"}, false},
        {"https://vault.example", "ftp://proxy.example", std::nullopt, "ftp://proxy.example", {}, false},
        {"https://127.0.0.1:8443", std::nullopt, std::nullopt, "", {}, true},
        {"http://localhost:8080", "http://proxy.example", "localhost", "", {}, true},
    };
    for (const Case& c : cases) {
        const Route r = route_to(c.origin, c.proxy, c.no_proxy);
        std::vector<std::string> names;
        for (const NameToResolve& n : r.names)
            names.push_back((n.proxy ? "proxy " : "") + n.host + ":" + std::to_string(n.port));
        EXPECT_EQ(r.proxy, c.via) << c.origin << " " << c.proxy.value_or("");
        EXPECT_EQ(names, c.names) << c.origin << " " << c.proxy.value_or("");
        EXPECT_EQ(r.answered_by_libcurl, c.answered_by_libcurl) << c.origin << " " << c.proxy.value_or("");
    }
}

// Every allocation of reading the route refused in turn, alone and from it
// on (libcurl's URL parser allocates through the program's functions): the
// route is the one read whole, or the reading ends naming memory. libcurl
// tells a host it had no memory to decode as one it cannot decode, and a
// proxy so read got no name: libcurl was then to look it up itself, and
// the call failed as an HTTP client error, which status took for a token it
// could not verify.
TEST(ServiceClientHosts, EveryRefusalInReadingTheRouteIsToldAsMemory) {
    api::init_curl_with_wiping_memory();
    auto text = [](const Route& r) {
        std::string s = r.proxy + (r.answered_by_libcurl ? " answered" : "");
        for (const NameToResolve& n : r.names) s += " " + n.host + ":" + std::to_string(n.port);
        return s;
    };
    for (const char* proxy : {"http://proxy.example:3128", "proxy.example", "socks5://Proxy.Example"}) {
        const std::string origin = "https://vault.example";
        const std::string whole = text(route_to(origin, std::string(proxy), std::nullopt));
        int memory = 0;
        for (long count : {1L, -1L}) {
            for (long n = 0;; ++n) {
                std::optional<Route> got;
                std::exception_ptr failure;
                long refused = 0;
                {
                    const platform::NoReserveWhileBuilding held_back;
                    test::RefusedAllocations refuse(n, count);
                    try {
                        got = route_to(origin, std::string(proxy), std::nullopt);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    refused = refuse.refused();
                }
                if (refused == 0) break;
                const std::string at = std::string(proxy) + ": allocation " + std::to_string(n) +
                                       (count == 1 ? " alone" : " on") + " refused";
                if (got) {
                    EXPECT_EQ(text(*got), whole) << at;
                    continue;
                }
                try {
                    std::rethrow_exception(failure);
                } catch (const CliError& e) {
                    EXPECT_EQ(e.os_error, ENOMEM) << at << ": " << e.message;
                } catch (const std::bad_alloc&) {
                }
                ++memory;
            }
        }
        EXPECT_GT(memory, 0) << proxy;
    }
}

// no_proxy as libcurl reads it: "*" alone, names matching themselves and
// the names under them on a label boundary whatever the case and a leading
// or trailing dot, commas or blanks between them, addresses with a prefix
// length matching address hosts alone.
TEST(ServiceClientHosts, NoProxyMatching) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"vault.example", "*", true},
        {"vault.example", "example", true},
        {"vault.example", "vault.example", true},
        {"vault.example", ".example", true},
        {"vault.example", "EXAMPLE.", true},
        {"vault.example.", "vault.example", true},
        {"vault.example", "ault.example", false},
        {"vault.example", "other.vault.example", false},
        {"vault.example", "other.test,  example other", true},
        {"vault.example", "other.test other.example", false},
        {"vault.example", "*.example", false},
        {"vault.example", "a, *", false},
        {"vault.example", "", false},
        {"127.0.0.1", "127.0.0.0/8", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"10.1.2.3", "10.0.0.0/16", false},
        {"127.0.0.1", "localhost", false},
        {"[::1]", "::1", true},
        {"[2001:db8::5]", "2001:db8::/32", true},
        {"[2001:db9::5]", "2001:db8::/32", false},
        {"[::1]", "127.0.0.1", false},
    };
    for (const auto& [host, no_proxy, exempt] : cases)
        EXPECT_EQ(detail::exempt_from_proxy(host, no_proxy), exempt) << host << " / " << no_proxy;
}

// A lookup that never returns (QVL_TEST_PAUSE_RESOLVE, as one stuck on the
// resolver's lock) ends the call at the connect timeout, and a cancellation
// ends it at once: no one waits for the resolving thread.
TEST_F(ApiClientTest, AStuckLookupEndsAtTheDeadlineOrACancellation) {
    setenv("QVL_TEST_PAUSE_RESOLVE", "1", 1);
    const std::string origin = "https://stuck.quorvel.test";
    auto c = ApiClient::create(origin, token_, fast());
    auto t0 = std::chrono::steady_clock::now();
    CliError timed_out = error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Teams)); });
    EXPECT_EQ(timed_out.message,
              "Cannot reach " + origin + ": request timed out: Resolving timed out after 200 milliseconds");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    CancelToken token;
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel(15);
    });
    auto c2 = ApiClient::create(origin, token_);
    t0 = std::chrono::steady_clock::now();
    const ApiRequest post{Method::Post, {"cli", "leases"}, {}, true};
    CliError cancelled = error_of([&] { (void)api_request(c2, post, token); });
    t.join();
    unsetenv("QVL_TEST_PAUSE_RESOLVE");
    EXPECT_EQ(cancelled.code, "interrupted");
    EXPECT_EQ(cancelled.signal, 15);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// The resolving thread asks the system's resolver (localhost is in every
// hosts file) and hands back numeric addresses.
TEST(HostLookup, AddressesOfAName) {
    const platform::HostLookup got =
        platform::look_up_host("localhost", std::chrono::steady_clock::now() + 10s, CancelToken::none());
    ASSERT_EQ(got.outcome, platform::HostLookup::Outcome::Found) << got.failure;
    for (const std::string& a : got.addresses) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

TEST_F(ApiClientTest, SendsTheFixedHeadersAndTheTokenOnlyWhereTheCatalogueSays) {
    auto c = client();
    (void)api_request(c, endpoint_request(Endpoint::Teams));
    (void)api_request(c, endpoint_request(Endpoint::Meta));
    SecretBytes body = secret_bytes(R"({"identityId":"x","ttlSeconds":60})");
    (void)api_request_json(c, endpoint_request(Endpoint::CreateLease), body);

    json log = fake_->requests();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& r : log) {
        const auto& h = r["headers"];
        EXPECT_EQ(h["x-qvl-cli-version"][0], "0.5.1");
        EXPECT_EQ(h["accept"][0], "application/json");
        EXPECT_EQ(h["user-agent"][0], "qvl/0.5.1");
        EXPECT_FALSE(h.contains("accept-encoding"));
        EXPECT_FALSE(h.contains("cookie"));
        EXPECT_FALSE(h.contains("expect"));
    }
    EXPECT_EQ(log[0]["headers"]["authorization"][0], "Bearer " + token_);
    EXPECT_FALSE(log[0]["headers"].contains("content-type"));
    EXPECT_FALSE(log[1]["headers"].contains("authorization")) << "cli/meta goes without the token";
    EXPECT_EQ(log[2]["headers"]["content-type"][0], "application/json");
    EXPECT_EQ(log[2]["body"], R"({"identityId":"x","ttlSeconds":60})");
}

TEST_F(ApiClientTest, ConnectionsArePooledPerClient) {
    auto c = client();
    for (int i = 0; i < 3; ++i) (void)expect_success(api_request(c, endpoint_request(Endpoint::Whoami)));
    auto other = client();
    (void)expect_success(api_request(other, endpoint_request(Endpoint::Whoami)));
    json log = fake_->requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["clientPort"], log[1]["clientPort"]);
    EXPECT_EQ(log[0]["clientPort"], log[2]["clientPort"]);
    EXPECT_NE(log[0]["clientPort"], log[3]["clientPort"]);
}

TEST_F(ApiClientTest, EndpointUrlsEscapeEachIdentifierIntoOneSegment) {
    auto c = ApiClient::create("  HTTPS://Example.COM:443/ ", std::nullopt);
    EXPECT_EQ(c.origin(), "https://example.com");
    struct Case {
        std::vector<std::string> segs;
        QueryPairs query;
        std::string want;
    } cases[] = {
        {{"teams", "t1", "posts"}, {}, "https://example.com/api/teams/t1/posts"},
        {{"a/b c%d?e#f"}, {}, "https://example.com/api/a%2Fb%20c%25d%3Fe%23f"},
        {{"\xC3\xA9:@'+"}, {}, "https://example.com/api/%C3%A9:@'+"},
        {{"%2e%2E"}, {}, "https://example.com/api/%252e%252E"},
        {{"me", "access-requests"}, {{"status", "pending"}}, "https://example.com/api/me/access-requests?status=pending"},
        {{"x"}, {{"k y", "a b&c=d*-._~"}}, "https://example.com/api/x?k+y=a+b%26c%3Dd*-._%7E"},
    };
    for (const auto& cs : cases) EXPECT_EQ(c.endpoint_url(cs.segs, cs.query), cs.want);

    for (std::string bad : {"", ".", ".."}) {
        CliError e = error_of([&] { (void)c.endpoint_url({"teams", bad, "posts"}); });
        EXPECT_EQ(e.code, "usage") << bad;
        EXPECT_EQ(e.message, "Empty identifier") << bad;
        EXPECT_EQ(e.kind, ErrorKind::Usage);
    }
    EXPECT_EQ(ApiClient::create("http://localhost:8080", std::nullopt).origin(), "http://localhost:8080");
    EXPECT_EQ(error_of([] { (void)ApiClient::create("http://example.com", std::nullopt); }).code, "usage");
}

// Where a request built from hostile identifiers and query texts goes, as
// libcurl (which sends it) and the URL parser read it: to the client's
// origin, with each identifier exactly one path segment.
TEST_F(ApiClientTest, NoSegmentOrQueryTextLeavesTheOrigin) {
    auto decode = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
    auto part = [&](CURLUPart which) {
        char* p = nullptr;
        std::string out = curl_url_get(h.get(), which, &p, CURLU_DEFAULT_PORT) == CURLUE_OK ? p : "<none>";
        curl_free(p);
        return out;
    };
    const std::string texts[] = {
        "/", "a/b", "//evil.example", "../..", "..%2f", "%2e%2e", ".%2E", "..\\", "\\\\evil.example\\x", "@evil.example",
        "user:pw@evil.example", "evil.example:443", ":", "?x=1", "#frag", "%", "%2F", "%00", "%%41", "\xC3\xA9",
        "\xFF\xFE", "\t\n\r", " ", "\x7F", "[::1]", "a;b=c", "~user", "...",
    };
    const struct {
        const char* origin;
        const char* scheme_host_port;  // as libcurl reads it
    } origins[] = {
        {"https://example.com", "https example.com 443"},
        {"https://example.com:8443", "https example.com 8443"},
        {"http://[::1]:8080", "http [::1] 8080"},
    };
    for (const auto& o : origins) {
        auto c = ApiClient::create(o.origin, std::nullopt);
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string(o.origin) + " [" + text + "]");
            const std::string by_segment = c.endpoint_url({"teams", text, "posts"});
            const std::string by_query = c.endpoint_url({"x"}, {{text, text}});
            for (const std::string& u : {by_segment, by_query}) {
                auto parsed = url::parse_url(u);
                ASSERT_TRUE(parsed) << u;
                EXPECT_EQ(parsed->origin(), c.origin());
                EXPECT_EQ(parsed->href(), u) << "read as another URL";
                ASSERT_EQ(curl_url_set(h.get(), CURLUPART_URL, u.c_str(), 0), CURLUE_OK) << u;
                EXPECT_EQ(part(CURLUPART_SCHEME) + " " + part(CURLUPART_HOST) + " " + part(CURLUPART_PORT),
                          o.scheme_host_port);
                EXPECT_EQ(part(CURLUPART_USER), "<none>");
                EXPECT_EQ(part(CURLUPART_FRAGMENT), "<none>");
            }
            ASSERT_EQ(curl_url_set(h.get(), CURLUPART_URL, by_query.c_str(), 0), CURLUE_OK);
            EXPECT_EQ(part(CURLUPART_PATH), "/api/x");
            ASSERT_EQ(curl_url_set(h.get(), CURLUPART_URL, by_segment.c_str(), 0), CURLUE_OK);
            const std::string path = part(CURLUPART_PATH);
            const std::string head = "/api/teams/", tail = "/posts";
            ASSERT_TRUE(path.starts_with(head) && path.ends_with(tail)) << path;
            const std::string middle = path.substr(head.size(), path.size() - head.size() - tail.size());
            EXPECT_EQ(middle.find('/'), std::string::npos) << middle;
            EXPECT_EQ(decode(middle), text);
        }
    }
}

TEST_F(ApiClientTest, DeadlineGrowsWithTheRequestBody) {
    auto c = ApiClient::create("https://example.com", std::nullopt);
    EXPECT_EQ(c.deadline_for(0), 140s);
    EXPECT_EQ(c.deadline_for(100000), 143s);
    EXPECT_EQ(c.deadline_for(1 << 20), 172s);
}

TEST_F(ApiClientTest, NoTokenOrAnUnsendableTokenSendsNothing) {
    auto anon = ApiClient::create(fake_->url, std::nullopt);
    CliError e = error_of([&] { (void)api_request(anon, endpoint_request(Endpoint::Whoami)); });
    EXPECT_EQ(e.code, "auth_required");
    EXPECT_EQ(e.kind, ErrorKind::Auth);
    EXPECT_EQ(e.message, "You are not logged in.");
    EXPECT_EQ(e.hint, "Run `qvl login` in your own terminal.");
    // Calls without the token still work without one.
    EXPECT_TRUE(std::holds_alternative<json>(api_request(anon, endpoint_request(Endpoint::Meta))));

    for (std::string bad : {std::string("qvl_a\r\nX-Evil: 1"), std::string("qvl_\tb"), std::string("qvl_\x7f", 5)}) {
        auto c = client(bad);
        CliError e2 = error_of([&] { (void)api_request(c, post({"cli", "leases"})); });
        EXPECT_EQ(e2.code, "error");
        EXPECT_EQ(e2.message.rfind("Cannot reach " + fake_->url + ": request failed: ", 0), 0u) << e2.message;
        EXPECT_EQ(e2.message.find(bad), std::string::npos);
    }
    EXPECT_EQ(fake_->requests().size(), 1u) << "only cli/meta reached the service";
}

TEST_F(ApiClientTest, RedirectsAreRefusedNotFollowed) {
    auto c = client();
    for (int status : {302, 304, 307}) {
        fake_->force({{"path", "/api/teams"},
                      {"status", status},
                      {"headers", {{"Location", fake_->url + "/api/cli/meta"}}},
                      {"body", "moved"}});
        CliError e = error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Teams)); });
        EXPECT_EQ(e.code, "error");
        EXPECT_EQ(e.message, "The server answered with a redirect (" + std::to_string(status) +
                                 "); refusing to follow it. Check the server URL.");
        EXPECT_EQ(e.status, status);
    }
    EXPECT_EQ(fake_->requests().size(), 3u) << "no redirect was followed";
}

TEST_F(ApiClientTest, DeadlineBeforeTheHead) {
    auto c = client(std::nullopt, fast());
    fake_->force({{"path", "/api/cli/whoami"}, {"delay", 5}});
    auto t0 = std::chrono::steady_clock::now();
    CliError e = error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Whoami)); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(e.code, "error");
    EXPECT_EQ(e.message, "Cannot reach " + fake_->url + ": no response within 0.5 s");
    EXPECT_FALSE(e.status.has_value());

    fake_->force({{"path", "/api/cli/leases"}, {"delay", 5}});
    CliError p = error_of([&] { (void)api_request_json(c, post({"cli", "leases"}), json::object()); });
    EXPECT_EQ(p.code, "outcome_unknown");
    EXPECT_EQ(p.message, "The POST request to " + fake_->url +
                             " failed after it was sent (no response within 0.5 s); the server may or may not have "
                             "applied it.");
    EXPECT_TRUE(p.hint.has_value());
}

TEST_F(ApiClientTest, StallTimerRunsPerChunkAfterTheHead) {
    auto c = client(std::nullopt, fast());
    std::string answer = R"({"leaseId":"L1","share":"S","expiresAt":"E"})";
    fake_->force({{"path", "/api/cli/leases"}, {"status", 201}, {"raw", answer}, {"stall_after", 5}, {"stall", 10}});
    CliError p = error_of([&] { (void)create_lease(c, {"id", 60}); });
    EXPECT_EQ(p.code, "outcome_unknown");
    EXPECT_NE(p.message.find("(the server answered HTTP 201 but its response could not be read: the transfer "
                             "stalled for 0.3 s)"),
              std::string::npos)
        << p.message;

    fake_->force({{"path", "/api/teams"}, {"raw", "[]         "}, {"stall_after", 3}, {"stall", 10}});
    CliError g = error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Teams)); });
    EXPECT_EQ(g.code, "error");
    EXPECT_EQ(g.message, "Failed to read the server response: the transfer stalled for 0.3 s");

    // Chunks that each come within the timer are read to the end, however long in all.
    fake_->force({{"path", "/api/teams"},
                  {"chunks", {"[", " ", " ", " ", "]"}},
                  {"chunk_delay", 0.15}});
    auto ok = api_request(c, endpoint_request(Endpoint::Teams));
    ASSERT_TRUE(std::holds_alternative<json>(ok));
    EXPECT_EQ(std::get<json>(ok), json::array());
}

TEST_F(ApiClientTest, AnswersAboveTheSizeLimitEndWhileArriving) {
    Timing t = fast();
    t.max_answer_bytes = 64;
    auto c = client(std::nullopt, t);
    // Exactly the limit is read; one byte more is refused.
    fake_->force({{"path", "/api/teams"}, {"raw", "[" + std::string(62, ' ') + "]"}});
    EXPECT_EQ(std::get<json>(api_request(c, endpoint_request(Endpoint::Teams))), json::array());
    fake_->force({{"path", "/api/teams"}, {"raw", "[" + std::string(63, ' ') + "]"}});
    EXPECT_EQ(error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Teams)); }).message,
              "Failed to read the server response: the answer is larger than 64 B");

    // An endless answer ends at the limit, not when memory runs out.
    t.max_answer_bytes = 1 << 20;
    auto big = client(std::nullopt, t);
    fake_->force({{"path", "/api/teams"}, {"flood", 64 << 20}});
    EXPECT_EQ(error_of([&] { (void)api_request(big, endpoint_request(Endpoint::Teams)); }).message,
              "Failed to read the server response: the answer is larger than 1.0 MiB");
    fake_->force({{"path", "/api/cli/leases"}, {"status", 201}, {"flood", 64 << 20}});
    CliError p = error_of([&] { (void)create_lease(big, {"id", 60}); });
    EXPECT_EQ(p.code, "outcome_unknown");
    EXPECT_NE(p.message.find("its response could not be read: the answer is larger than 1.0 MiB"), std::string::npos)
        << p.message;
    EXPECT_EQ(Timing{}.max_answer_bytes, 256u << 20);
}

TEST_F(ApiClientTest, BrokenConnectionsByMethod) {
    auto c = client(std::nullopt, fast());
    fake_->force({{"path", "/api/teams"}, {"close", true}});
    CliError g = error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Teams)); });
    EXPECT_EQ(g.code, "error");
    EXPECT_EQ(g.message.rfind("Cannot reach " + fake_->url + ": request failed: ", 0), 0u) << g.message;

    fake_->force({{"path", "/api/teams/" + fake_->team_id + "/posts"}, {"close", true}});
    CliError p = error_of([&] { (void)api_request_json(c, post({"teams", fake_->team_id, "posts"}), json::object()); });
    EXPECT_EQ(p.code, "outcome_unknown") << p.message;
    EXPECT_NE(p.message.find("failed after it was sent (request failed: "), std::string::npos) << p.message;

    fake_->force({{"path", "/api/teams"}, {"body", json::array()}, {"truncate", true}});
    CliError t = error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Teams)); });
    EXPECT_EQ(t.message.rfind("Failed to read the server response: request failed: ", 0), 0u) << t.message;

    // Nothing listens: the POST never reached the service.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto d = ApiClient::create(dead, token_, fast());
    CliError r = error_of([&] { (void)api_request_json(d, post({"cli", "leases"}), json::object()); });
    EXPECT_EQ(r.code, "error");
    EXPECT_EQ(r.message.rfind("Cannot reach " + dead + ": connection failed: ", 0), 0u) << r.message;
}

TEST_F(ApiClientTest, AnswersBecomeJsonOrFailures) {
    auto c = client();
    struct Case {
        int status;
        std::string raw;
        json want;
    } cases[] = {
        {200, "OK", nullptr},
        {200, "", nullptr},
        {200, "{\"a\":1}\n", json{{"a", 1}}},
        {200, "{\"a\":1} {}", nullptr},
        {200, "{\"a\":1,\"a\":2}", json{{"a", 2}}},
        {200, "18446744073709551616", 18446744073709551616.0},
        {502, "<html>bad gateway</html>", nullptr},
        {409, R"({"data":{"code":"version_conflict"}})", json{{"data", {{"code", "version_conflict"}}}}},
    };
    for (const auto& cs : cases) {
        fake_->force({{"path", "/api/cli/whoami"}, {"status", cs.status}, {"raw", cs.raw}});
        ApiResult r = api_request(c, endpoint_request(Endpoint::Whoami));
        if (cs.status < 300) {
            ASSERT_TRUE(std::holds_alternative<json>(r)) << cs.raw;
            EXPECT_EQ(std::get<json>(r), cs.want) << cs.raw;
        } else {
            ASSERT_TRUE(std::holds_alternative<ApiFailure>(r)) << cs.raw;
            EXPECT_EQ(std::get<ApiFailure>(r).status, cs.status);
            EXPECT_EQ(std::get<ApiFailure>(r).body, cs.want) << cs.raw;
        }
    }
    fake_->force({{"path", "/api/cli/token"}, {"status", 204}});
    call_endpoint(c, Endpoint::CliToken, {});
    fake_->force({{"path", "/api/cli/whoami"}, {"status", 204}});
    CliError e = error_of([&] { (void)get_whoami(c); });
    EXPECT_EQ(e.message, "Unexpected response from the server: invalid type: null, expected struct Whoami");
}

TEST_F(ApiClientTest, ServiceRefusalsReachTheErrorMapping) {
    auto c = client();
    struct Case {
        int status;
        json body;
        std::string code;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {401, {{"data", {{"code", "whatever"}}}}, "auth_required", ErrorKind::Auth,
         "Your CLI token is invalid, expired or revoked."},
        {403, {{"data", {{"code", "cli_route_denied"}}}}, "cli_route_denied", ErrorKind::Access,
         "This endpoint is not available to CLI tokens"},
        {404, {{"statusMessage", "No such\n  thing"}}, "not_found", ErrorKind::General, "No such thing"},
        {409, {{"error", "stale"}}, "stale", ErrorKind::Conflict, "The asset changed on the server"},
        {410, {{"message", "gone"}}, "lease_expired", ErrorKind::Locked, "Your unlock lease has expired or was revoked."},
        {426, {{"data", {{"minCliVersion", "9.0.0"}}}}, "cli_upgrade_required", ErrorKind::General,
         "This server requires qvl 9.0.0 or newer (you have 0.5.1)."},
        {429, nullptr, "rate_limited", ErrorKind::General, "Too many requests; try again later."},
        {502, "<html>", "server_error", ErrorKind::General, "The server returned HTTP 502"},
    };
    for (const auto& cs : cases) {
        json rule = {{"path", "/api/cli/whoami"}, {"status", cs.status}};
        if (cs.body.is_string())
            rule["raw"] = cs.body;
        else if (!cs.body.is_null())
            rule["body"] = cs.body;
        fake_->force(rule);
        CliError e = error_of([&] { (void)get_whoami(c); });
        EXPECT_EQ(e.code, cs.code) << cs.status;
        EXPECT_EQ(e.kind, cs.kind) << cs.status;
        EXPECT_EQ(e.message, cs.message) << cs.status;
        EXPECT_EQ(e.status, cs.status);
    }

    // Refusals that the fake service makes by itself.
    auto reader = client(fake_->control("token", {{"userId", fake_->user_id}, {"scope", "read"}})["token"]
                             .get<std::string>());
    CliError denied = error_of([&] {
        (void)expect_success(api_request_json(reader, endpoint_request(Endpoint::CreateAsset, {fake_->team_id}),
                                              json{{"name", "x"}}));
    });
    EXPECT_EQ(denied.code, "cli_route_denied");
    EXPECT_EQ(denied.status, 403);
    call_endpoint(c, Endpoint::CliToken, {});
    CliError revoked = error_of([&] { (void)get_whoami(c); });
    EXPECT_EQ(revoked.code, "auth_required");
    EXPECT_EQ(revoked.status, 401);
}

TEST_F(ApiClientTest, ProxiesFromTheEnvironmentInEitherCase) {
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        bool via_proxy;
    } cases[] = {
        {{{"HTTP_PROXY", fake_->proxy_url}}, true},
        {{{"http_proxy", fake_->proxy_url}}, true},
        {{{"ALL_PROXY", fake_->proxy_url}}, true},
        {{{"HTTPS_PROXY", fake_->proxy_url}}, false},  // not for an http origin
        {{{"HTTP_PROXY", fake_->proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
        {{{"http_proxy", fake_->proxy_url}, {"no_proxy", "localhost, 127.0.0.0/8"}}, false},
    };
    for (const auto& cs : cases) {
        for (const char* v : kProxyVars) unsetenv(v);
        for (const auto& [k, v] : cs.env) setenv(k, v.c_str(), 1);
        fake_->control("log", json::object(), "DELETE");
        auto c = client();
        (void)expect_success(api_request(c, endpoint_request(Endpoint::Teams)));
        json seen = fake_->proxy_requests();
        if (cs.via_proxy) {
            ASSERT_EQ(seen.size(), 1u) << cs.env[0].first;
            EXPECT_EQ(seen[0], "GET " + fake_->url + "/api/teams HTTP/1.1");
        } else {
            EXPECT_TRUE(seen.empty()) << cs.env[0].first;
        }
        EXPECT_EQ(fake_->requests().size(), 1u);
    }
}

TEST_F(ApiClientTest, TlsIsVerifiedAgainstTheTrustStore) {
    // A self-signed certificate: nothing reaches the service, so even a POST is "Cannot reach".
    for (Method m : {Method::Get, Method::Post}) {
        auto c = ApiClient::create(fake_->tls_url, token_);
        CliError e = error_of([&] { (void)api_request(c, ApiRequest{m, {"teams"}, {}, true}); });
        EXPECT_EQ(e.code, "error");
        EXPECT_EQ(e.message.rfind("Cannot reach " + fake_->tls_url + ": connection failed: ", 0), 0u) << e.message;
        EXPECT_NE(e.message.find("certificate"), std::string::npos) << e.message;
    }
    setenv("https_proxy", fake_->proxy_url.c_str(), 1);
    auto c = ApiClient::create(fake_->tls_url, token_);
    EXPECT_EQ(error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Teams)); }).code, "error");
    json seen = fake_->proxy_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "CONNECT " + fake_->tls_url.substr(8) + " HTTP/1.1");
    EXPECT_TRUE(fake_->requests().empty());
}

// Every allocation of a call refused in turn, from the nth on and the nth
// alone (libcurl's and OpenSSL's go through the program's functions): the
// call ends as without the shortage or names memory; a change the service
// may have applied stays one whose outcome is unknown, with memory as its
// cause. Never a write error, a CA file, a connection or a certificate that
// memory was the cause of.
TEST_F(ApiClientTest, EveryRefusalInACallIsToldAsMemory) {
    // Answers in chunks without a length: the body grows as they come.
    json chunks = json::array({"{\"pad\": \""});
    for (int i = 0; i < 6; ++i) chunks.push_back(std::string(8192, 'x'));
    chunks.push_back("\"}");
    for (const char* method : {"GET", "POST"})
        fake_->force({{"path", method == std::string("GET") ? "/api/teams" : "/api/cli/leases"},
                      {"method", method},
                      {"status", 200},
                      {"chunks", chunks},
                      {"times", nullptr}});
    struct Case {
        const char* name;
        std::string origin;
        Method method;
        std::vector<std::string> path;
    };
    const Case cases[] = {
        {"GET", fake_->url, Method::Get, {"teams"}},
        {"POST", fake_->url, Method::Post, {"cli", "leases"}},
        // An untrusted certificate: the handshake, the trust store's lookups.
        {"GET over TLS", fake_->tls_url, Method::Get, {"teams"}},
    };
    Timing timing;
    timing.connect_timeout = 10s;
    timing.response_timeout = 20s;
    // The standard descriptors, which no refusal may close: a number freed
    // there goes to the next socket, and a later stray close ends that.
    auto standard = [] {
        std::vector<std::pair<dev_t, ino_t>> ids;
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat st {};
            ids.emplace_back(::fstat(fd, &st) == 0 ? std::pair(st.st_dev, st.st_ino) : std::pair(dev_t{}, ino_t{}));
        }
        return ids;
    };
    const auto standard_before = standard();
    // What a call ended with ("ok", an error's text or "memory") and how many
    // allocations it asked for.
    auto outcome = [&](const Case& c, long n, long count) -> std::pair<std::string, long> {
        ApiClient client = ApiClient::create(c.origin, token_, timing);
        const ApiRequest req{c.method, c.path, {}, true};
        std::optional<ApiResult> answer;  // freed after the refusals end: nlohmann allocates to free a tree
        // The reserve held back: what operator new is refused ends in std::bad_alloc.
        const platform::NoReserveWhileBuilding held_back;
        std::optional<test::RefusedAllocations> refuse(std::in_place, n, count);
        long refused = 0;
        auto stop = [&] {
            refused = refuse->seen();
            refuse.reset();
        };
        try {
            answer = api_request(client, req);
            stop();
            return {"ok", refused};
        } catch (const CliError& e) {
            stop();
            if (e.os_error != ENOMEM) return {e.message, refused};
            // A POST that may have landed is told so, with memory as the cause.
            if (e.code == "outcome_unknown") {
                EXPECT_EQ(c.method, Method::Post) << e.message;
                EXPECT_NE(e.message.find("(out of memory: "), std::string::npos) << e.message;
            } else {
                EXPECT_TRUE(e.message.starts_with("Out of memory: ")) << e.message;
            }
            return {"memory", refused};
        } catch (const std::bad_alloc&) {
            stop();
            return {"memory", refused};
        }
    };
    for (const Case& c : cases) {
        // How the call ends whole, and the most allocations it takes (they
        // vary with how the answer arrives).
        const std::string whole = outcome(c, 0, 0).first;
        long total = 0;
        for (int i = 0; i < 5; ++i) total = std::max(total, outcome(c, 0, 0).second);
        int memory = 0;
        for (long count : {-1L, 1L}) {
            for (long n = 0; n <= total; ++n) {
                const std::string got = outcome(c, n, count).first;
                ASSERT_EQ(standard(), standard_before) << c.name << ": allocation " << n
                                                       << (count == 1 ? " alone" : " on") << " refused";
                if (got == "memory") {
                    ++memory;
                } else {
                    EXPECT_EQ(got, whole) << c.name << ": allocation " << n << (count == 1 ? " alone" : " on")
                                          << " refused";
                }
            }
        }
        EXPECT_GT(memory, 0) << c.name;
    }
}

// libcurl's stray closes of 0, 1 and 2 (a resolver refused memory closes 0
// twice) are dropped once it is set up; everyone else's close still closes.
TEST(StandardDescriptors, OnlyLibcurlsClosesOfThemAreDropped) {
    api::init_curl_with_wiping_memory();
    EXPECT_TRUE(platform::keeps_standard_descriptors(reinterpret_cast<const void*>(&curl_easy_init)));
    EXPECT_FALSE(platform::keeps_standard_descriptors(reinterpret_cast<const void*>(&::dup)));
    EXPECT_FALSE(platform::keeps_standard_descriptors(reinterpret_cast<const void*>(&api::init_curl_with_wiping_memory)));
    const int copy = ::dup(0);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(::close(copy), 0);
    EXPECT_EQ(::close(copy), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(ApiClientTest, ClientOfASession) {
    SessionContext s;
    s.profileName = "work";
    CliError e = error_of([&] { (void)api_client_for_session(s); });
    EXPECT_EQ(e.code, "auth_required");
    EXPECT_EQ(e.message, "You are not logged in (profile work).");

    s.profile = Profile{};
    s.profile->server = fake_->url;
    s.profile->token = SecretString(token_);
    auto c = api_client_for_session(s);
    EXPECT_EQ(get_whoami(c).user.id, fake_->user_id);
    s.profile->server = "http://example.com";
    EXPECT_EQ(error_of([&] { (void)api_client_for_session(s); }).code, "usage");

    EXPECT_EQ(assets::asset_web_url(c.origin(), Team{"t1", "T", std::nullopt, std::nullopt}, "a1"),
              fake_->url + "/dashboard/t1/assets/a1");
    EXPECT_EQ(assets::asset_web_url(c.origin(), Team{"t1", "T", std::string("team-one"), std::nullopt}, "a1"),
              fake_->url + "/dashboard/team-one/assets/a1");
}

TEST_F(ApiClientTest, CancellingAbortsAWaitingCallPromptly) {
    auto c = client();
    fake_->force({{"path", "/api/teams"}, {"delay", 10}});
    CancelToken token;
    std::thread t([&] {
        std::this_thread::sleep_for(150ms);
        token.cancel(2);
    });
    auto t0 = std::chrono::steady_clock::now();
    CliError e = error_of([&] { (void)api_request(c, endpoint_request(Endpoint::Teams), token); });
    auto took = std::chrono::steady_clock::now() - t0;
    t.join();
    EXPECT_EQ(e.code, "interrupted");
    EXPECT_EQ(e.signal, 2);
    EXPECT_LT(took, 1s);
}

TEST_F(ApiClientTest, TypedReadsAgainstTheService) {
    auto c = client();
    EXPECT_FALSE(get_identity(c).identity.has_value());
    fake_->control("identity", {{"userId", fake_->user_id}, {"wrappedIdentity", "WRAPPED"}});
    auto id = get_identity(c);
    ASSERT_TRUE(id.identity.has_value());
    EXPECT_EQ(id.identity->wrappedIdentity->view(), "WRAPPED");

    Whoami w = get_whoami(c);
    EXPECT_EQ(w.user.id, fake_->user_id);
    EXPECT_EQ(w.token.scope, "write");

    (void)get_access_requests(c, std::string("pending"));
    (void)get_access_requests(c);
    Recipients r = get_recipients(c, fake_->team_id);
    ASSERT_EQ(r.recipients.size(), 1u);
    EXPECT_EQ(r.recipients[0].publicKey(), id.identity->publicKey);
    EXPECT_TRUE(r.missingUserIds.empty());

    json log = fake_->requests();
    EXPECT_EQ(log[3]["rawPath"], "/api/me/access-requests?status=pending");
    EXPECT_EQ(log[4]["rawPath"], "/api/me/access-requests");
    EXPECT_EQ(log[5]["path"], "/api/teams/" + fake_->team_id + "/posts/recipients");
    EXPECT_EQ(error_of([&] { (void)get_recipients(c, ""); }).message, "Empty identifier");

    fake_->force({{"path", "/api/me/identity"}, {"status", 404}});
    EXPECT_EQ(error_of([&] { (void)get_identity(c); }).code, "not_found");
}

TEST_F(ApiClientTest, LeaseCreationCalls) {
    auto c = client();
    std::string ident = fake_->control("identity", {{"userId", fake_->user_id}})["id"].get<std::string>();
    LeaseCreated l = create_lease(c, {ident, 600});
    EXPECT_EQ(l.share.size(), 43u);
    EXPECT_FALSE(l.leaseId.empty());
    EXPECT_EQ(fake_->requests().back()["body"], R"({"identityId":")" + ident + R"(","ttlSeconds":600})");

    CliError e = error_of([&] { (void)create_lease(c, {"someone-else", 600}); });
    EXPECT_EQ(e.code, "identity_changed");
    EXPECT_EQ(e.kind, ErrorKind::Conflict);
    EXPECT_EQ(e.status, 409);

    RingLeaseCreateBody rb{fake_->team_id, "k1", {}, 600, ident, "g1", "nope"};
    auto r = create_ring_lease(c, rb);
    ASSERT_TRUE(std::holds_alternative<ApiFailure>(r));
    EXPECT_EQ(std::get<ApiFailure>(r).status, 404);
    EXPECT_EQ(std::get<ApiFailure>(r).body["data"]["code"], "unlock_request_not_found");

    fake_->force({{"path", "/api/cli/leases"}, {"status", 201}, {"raw", R"({"leaseId":"a","leaseId":"b"})"}});
    CliError bad = error_of([&] { (void)create_lease(c, {ident, 600}); });
    EXPECT_EQ(bad.message, "Unexpected response from the server for a lease request.");
    EXPECT_FALSE(bad.status.has_value());
}

}  // namespace
}  // namespace qvl::api
