#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>

#include "error/error.hpp"
#include "instructions/instructions.hpp"
#include "refused_allocations.hpp"
#include "url/url.hpp"
#include "write/validate.hpp"

using namespace qvl::url;

namespace {

struct HrefCase {
    const char* input;
    const char* href;  // nullptr: the parse must fail
};

}  // namespace

TEST(Url, ParsesAndSerialises) {
    const HrefCase cases[] = {
        // case, default ports, empty paths
        {"HTTPS://Example.COM:443/", "https://example.com/"},
        {"https://example.com", "https://example.com/"},
        {"http://localhost:80", "http://localhost/"},
        {"http://localhost:8080", "http://localhost:8080/"},
        {"https://example.com:/x", "https://example.com/x"},
        {"https://example.com:0443/", "https://example.com/"},
        {"ws://h:80/", "ws://h/"},
        {"HtTp://h:443/", "http://h:443/"},
        // trimming and removal of tab, CR and LF
        {"  https://e/  ", "https://e/"},
        {"ht\ttp\n://ex\rample.com/a\tb", "http://example.com/ab"},
        // dot segments, including encoded dots
        {"https://example.com:8443/a/./b/../c?x=1&y=%41#Frag", "https://example.com:8443/a/c?x=1&y=%41#Frag"},
        {"https://example.com/%2F/%2e%2E/x", "https://example.com/x"},
        {"https://example.com/a/%2e/b", "https://example.com/a/b"},
        {"https://example.com/a/..", "https://example.com/"},
        {"https://example.com/..", "https://example.com/"},
        {"https://example.com/a/.", "https://example.com/a/"},
        {"https://example.com/a/.%2E", "https://example.com/"},
        // backslash as slash in special schemes only
        {"http://example.com\\path\\x", "http://example.com/path/x"},
        {"https:\\\\example.com\\", "https://example.com/"},
        {"foo://h/a\\b", "foo://h/a\\b"},
        // missing or extra slashes in special schemes
        {"https:example.com/x", "https://example.com/x"},
        {"https:///example.com", "https://example.com/"},
        // percent-encoding
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://example.com/\xc3\xa4?q=\xc3\xbc", "https://example.com/%C3%A4?q=%C3%BC"},
        {"https://e/p?'\"<>#`\" x", "https://e/p?%27%22%3C%3E#%60%22%20x"},
        {"foo://e/p?'", "foo://e/p?'"},
        {"https://e/{a}`^|", "https://e/%7Ba%7D%60^|"},
        // userinfo
        {"https://user:p%40ss@Host.Example/path", "https://user:p%40ss@host.example/path"},
        {"https://a@b@c/", "https://a%40b@c/"},
        {"https://:pw@h/", "https://:pw@h/"},
        {"https://u:@h/", "https://u@h/"},
        {"https://u:a:b@h/", "https://u:a%3Ab@h/"},
        {"https://@h/", "https://h/"},
        {"https://u@/", nullptr},
        {"https://u@", nullptr},
        // hosts: percent-decoding, IDNA, forbidden characters
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://b\xc3\xbc" "cher.de/", "https://xn--bcher-kva.de/"},
        {"https://B\xc3\x9c" "CHER.de/", "https://xn--bcher-kva.de/"},
        {"https://xn--bcher-kva.de/", "https://xn--bcher-kva.de/"},
        {"https://faß.de/", "https://xn--fa-hia.de/"},
        {"https://xn--a.de/", nullptr},
        {"https://ex ample.com/", nullptr},
        {"https://ex%20ample.com/", nullptr},
        {"https://a<b/", nullptr},
        {"https://a%25b/", nullptr},
        {"https://a^b/", nullptr},
        {"https://under_score.example/", "https://under_score.example/"},
        {"https://example.com./", "https://example.com./"},
        {"https://\xff/", nullptr},
        {"https:///", nullptr},
        {"https://", nullptr},
        {"http://:80/", nullptr},
        // IPv4 in its forms
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://127.1/", "https://127.0.0.1/"},
        {"https://2130706433/", "https://127.0.0.1/"},
        {"https://0177.0.0.01/", "https://127.0.0.1/"},
        {"https://127.0.0.1./", "https://127.0.0.1/"},
        {"https://0x/", "https://0.0.0.0/"},
        {"https://192.168.257/", "https://192.168.1.1/"},  // the last part takes 16 bits
        {"https://192.168.0x1.257/", nullptr},
        {"https://256.0.0.1/", nullptr},
        {"https://1.2.3.4.5/", nullptr},
        {"https://4294967296/", nullptr},
        {"https://0xffffffff/", "https://255.255.255.255/"},
        {"https://09.1/", nullptr},
        {"https://1.2.3.08/", nullptr},
        {"https://1.2.3.x/", "https://1.2.3.x/"},
        {"https://1.2.x.3/", nullptr},
        {"https://%30x7f.1/", "https://127.0.0.1/"},
        {"https://999999999999999999999/", nullptr},
        // IPv6
        {"https://[0:0::1]/", "https://[::1]/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        {"https://[1:0:0:0:2:0:0:3]/", "https://[1::2:0:0:3]/"},
        {"https://[0:0:0:0:0:0:0:0]/", "https://[::]/"},
        {"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"},
        {"https://[1:2:3:4:5:6:0:8]/", "https://[1:2:3:4:5:6:0:8]/"},
        {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        {"https://[ABCD::]/", "https://[abcd::]/"},
        {"https://[::1/", nullptr},
        {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
        {"https://[1::2::3]/", nullptr},
        {"https://[::1.2.3]/", nullptr},
        {"https://[::1.2.3.04]/", nullptr},
        {"https://[12345::]/", nullptr},
        {"https://[:1]/", nullptr},
        {"https://[1:]/", nullptr},
        {"https://[g::]/", nullptr},
        {"https://[::1]x/", nullptr},
        // ports
        {"https://example.com:65535/", "https://example.com:65535/"},
        {"https://example.com:65536/", nullptr},
        {"https://example.com:99999999999999999999/", nullptr},
        {"https://example.com:8a/", nullptr},
        {"https://example.com:-1/", nullptr},
        // query and fragment presence
        {"https://e/?", "https://e/?"},
        {"https://e/#", "https://e/#"},
        {"https://e?#", "https://e/?#"},
        {"https://e/#a#b", "https://e/#a#b"},
        // non-special schemes and opaque paths
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"MAILTO:Someone@Example.com?subject=Hi There", "mailto:Someone@Example.com?subject=Hi%20There"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
        {"foo://Host:99/p", "foo://Host:99/p"},
        {"foo://ho%20st/", "foo://ho%20st/"},
        {"foo://ho st/", nullptr},
        {"foo:/a/../b", "foo:/b"},
        {"foo:/.//p", "foo:/.//p"},
        {"web+x://h/", "web+x://h/"},
        // file
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"file://localhost/x", "file:///x"},
        {"file://Host/x", "file://host/x"},
        // not absolute or not a URL at all
        {"", nullptr},
        {"   ", nullptr},
        {"example.com", nullptr},
        {"/relative/path", nullptr},
        {"../z", nullptr},
        {"1http://e/", nullptr},
        {"ht tp://e/", nullptr},
        {"not a url", nullptr},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.input);
        if (c.href == nullptr) {
            EXPECT_FALSE(u.has_value()) << "input: " << c.input << " gave " << (u ? u->href() : "");
        } else if (!u) {
            ADD_FAILURE() << "input: " << c.input << " did not parse";
        } else {
            EXPECT_EQ(u->href(), c.href) << "input: " << c.input;
            // Serialisation is a fixed point.
            auto again = parse_url(u->href());
            ASSERT_TRUE(again.has_value()) << "reparse: " << u->href();
            EXPECT_EQ(again->href(), u->href());
        }
    }
}

TEST(Url, ControlCharactersAroundAndInside) {
    std::string in = std::string(1, '\0') + "\x01 https://e/a\x7f\x1f" + std::string(1, '\0');
    auto u = parse_url(in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), "https://e/a%7F");
    EXPECT_FALSE(parse_url(std::string("https://e\x00x/", 12)));
}

TEST(Url, Components) {
    auto u = parse_url("https://user:pw@Example.COM:8443/a/b?q=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "user");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->host, "example.com");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "q=1");
    EXPECT_EQ(u->fragment, "f");
    EXPECT_FALSE(u->opaque_path);
    EXPECT_EQ(u->origin(), "https://example.com:8443");

    auto bare = parse_url("https://example.com");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "/");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);
    EXPECT_FALSE(bare->port);
    EXPECT_EQ(bare->origin(), "https://example.com");

    auto empties = parse_url("https://example.com/?#");
    ASSERT_TRUE(empties);
    EXPECT_EQ(empties->query, "");
    EXPECT_EQ(empties->fragment, "");

    auto v6 = parse_url("http://[::1]:80/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->origin(), "http://[::1]");

    auto mail = parse_url("mailto:a@b.c");
    ASSERT_TRUE(mail);
    EXPECT_TRUE(mail->opaque_path);
    EXPECT_FALSE(mail->host);
    EXPECT_EQ(mail->path, "a@b.c");
    EXPECT_EQ(mail->origin(), "null");
}

TEST(Url, EncodePathSegment) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b", "a%2Fb"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"what?", "what%3F"},
        {"#1", "%231"},
        {"\xc3\xa9", "%C3%A9"},
        {":@'+", ":@'+"},
        {"a\\b", "a%5Cb"},
        {"<\"`{}>", "%3C%22%60%7B%7D%3E"},
        {"\x01\x7f", "%01%7F"},
        {"abc-._~!$&()*,;=", "abc-._~!$&()*,;="},
        {".", "."},
        {"..", ".."},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(encode_path_segment(in), want) << in;
}

namespace {

constexpr const char* kIdnLink = "https://b\xc3\xbc" "cher.example/path";

// One reader of a URL with a non-ASCII host, and what it gives when ICU has
// the memory to map the host.
struct HostReader {
    const char* what;
    std::function<std::string()> read;
    std::string want;
};

// Each of ICU's allocations of the first mapping in a process (its mapper is
// opened then) refused in turn, the nth alone: every reader of a URL gives
// what it would have given, or fails naming memory; never "not a URL", a
// dropped link or a usage error. The next use, in the same process, maps
// the host. Each point runs in a fresh process.
TEST(UrlDeathTest, AHostMappingRefusedMemoryIsAShortageAndTheNextUseMaps) {
    ASSERT_TRUE(qvl::test::icu_allocations_counted());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string link = kIdnLink;
    const auto anchor = [](const std::string& href) {
        return "<p><a href=\"" + href + "\" rel=\"noopener noreferrer nofollow\" target=\"_blank\">the shop</a></p>";
    };
    const HostReader readers[] = {
        {"parse_url", [&] { return parse_url(link).value_or(Url{}).href(); },
         "https://xn--bcher-kva.example/path"},
        {"validate_server_url", [] { return qvl::validate_server_url("https://b\xc3\xbc" "cher.example"); },
         "https://xn--bcher-kva.example"},
        {"validate_website", [&] { return qvl::write::validate_website(link).value_or(""); }, link},
        {"a Markdown link", [&] { return qvl::markdown_to_editor_html("[the shop](" + link + ")").html; },
         anchor("https://b%C3%BCcher.example/path")},
        {"a stored link", [&] { return qvl::sanitize_instructions_html(anchor(link)); }, anchor(link)},
    };
    // Past the count of ICU's allocations (about a dozen): the last point meets no refusal.
    constexpr long kPastTheCount = 40;
    const auto first_use = [](const HostReader& r, long n) {
        long refused = 0;
        std::string got;
        {
            qvl::test::RefusedAllocations refuse(n, 1, qvl::test::RefusedAllocations::Counted::IcusAlone);
            try {
                got = r.read();
            } catch (const qvl::CliError& e) {
                got = e.for_lack_of_memory() ? "memory" : "error: " + e.message;
            } catch (const std::bad_alloc&) {
                got = "memory";
            }
            refused = refuse.refused();
        }
        if (got != r.want && got != "memory") {
            std::fprintf(stderr, "refused: %s\n", got.c_str());
            std::_Exit(2);
        }
        const std::string again = r.read();
        if (again != r.want) {
            std::fprintf(stderr, "then: %s\n", again.c_str());
            std::_Exit(3);
        }
        std::_Exit(refused == 0 ? 0 : 1);
    };
    const auto kept_or_memory = [](int status) {
        return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
    };
    for (const HostReader& r : readers) {
        SCOPED_TRACE(r.what);
        // Nothing here maps a host: each child re-runs the test up to its point.
        EXPECT_EXIT(first_use(r, 0), testing::ExitedWithCode(1), "^$");
        for (long n = 1; n < kPastTheCount; ++n) EXPECT_EXIT(first_use(r, n), kept_or_memory, "^$") << "n " << n;
        EXPECT_EXIT(first_use(r, kPastTheCount), testing::ExitedWithCode(0), "^$");
    }
}

}  // namespace
