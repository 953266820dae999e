// Memory refused at chosen points: the reserve's arena, trees freed without
// allocating, readers whose shortage unwinds without asking for memory, and
// the window's drops, which ask for none.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/wire.hpp"
#include "auth/sign_in.hpp"
#include "instructions/instructions.hpp"
#include "lease/lock.hpp"
#include "mcp/window.hpp"
#include "platform/cancel.hpp"
#include "platform/memory_reserve.hpp"
#include "refused_allocations.hpp"
#include "text/release_tree.hpp"
#include "text/secure_json.hpp"

using namespace qvl;
using nlohmann::json;
using test::RefusedAllocations;

namespace {

// Runs `f` with allocations refused from the k-th on, for k = 0, 1, ...
// until it runs through: each shortage must end in std::bad_alloc with that
// one allocation refused. With every later one refused too (`count` -1),
// nothing may be asked for while it unwinds (a tree freed on the way out that
// allocated would be refused too, and end the process); with one refused
// (`count` 1), what unwinds may free trees the library's way.
template <class F>
void each_shortage(F f, const std::string& what, long count = -1) {
    for (long k = 0;; ++k) {
        long refused = 0;
        bool threw = false;
        {
            RefusedAllocations refuse(k, count);
            const platform::NoReserveWhileBuilding no_reserve;  // the shortage reaches the code
            try {
                f();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            refused = refuse.refused();
        }
        if (!threw) {
            EXPECT_EQ(refused, 0) << what << " at " << k;
            EXPECT_GT(k, 3) << what;  // the building did allocate
            return;
        }
        ASSERT_EQ(refused, 1) << what << ": asked for memory while unwinding, after allocation " << k;
    }
}

}  // namespace

// Sizes the arena serves from 64 KiB, and when: a size never wraps, what is
// freed merges with its free neighbours and serves any size again, and
// `keep` is left free.
TEST(MemoryReserve, ArenaSizes) {
    alignas(16) static unsigned char block[64 << 10];
    struct Case {
        std::size_t bytes;
        std::size_t keep;
        bool served;
    };
    const Case cases[] = {
        {0, 0, true},
        {1, 0, true},
        {48, 0, true},
        {(64 << 10) - 16, 0, true},  // all of it but the header
        {(64 << 10) - 15, 0, false},
        {64 << 10, 0, false},
        {SIZE_MAX, 0, false},
        {SIZE_MAX - 15, 0, false},  // rounded up it would wrap to 0
        {(32 << 10) - 16, 32 << 10, true},
        {(32 << 10), 32 << 10, false},
        // Too little would be left to split off: the whole block is taken,
        // which leaves less than `keep`, and given back.
        {(64 << 10) - 32, 16, false},
    };
    for (const Case& c : cases) {
        platform::ReserveArena arena(block, sizeof block);
        void* p = arena.allocate(c.bytes, c.keep);
        EXPECT_EQ(p != nullptr, c.served) << c.bytes << " keeping " << c.keep;
        if (p == nullptr) {
            EXPECT_EQ(arena.free_bytes(), sizeof block) << c.bytes << " keeping " << c.keep;
            continue;
        }
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
        EXPECT_TRUE(arena.owns(p));
        EXPECT_GE(arena.free_bytes(), c.keep);
        arena.release(p);
        EXPECT_EQ(arena.free_bytes(), sizeof block);
    }

    // Filled with small pieces, freed in an order that leaves holes until
    // the end: then one piece of nearly all of it is served again.
    platform::ReserveArena arena(block, sizeof block);
    std::vector<void*> small;
    while (void* p = arena.allocate(16)) small.push_back(p);
    ASSERT_EQ(small.size(), sizeof block / 32);
    EXPECT_EQ(arena.allocate(48), nullptr);
    for (std::size_t i = 0; i < small.size(); i += 2) arena.release(small[i]);
    EXPECT_EQ(arena.allocate(48), nullptr);  // only holes of 32 bytes
    for (std::size_t i = 1; i < small.size(); i += 2) arena.release(small[i]);
    void* big = arena.allocate(sizeof block - 16);
    EXPECT_NE(big, nullptr);
    arena.release(big);
}

// Deep and wide trees are emptied without recursion and without memory:
// freeing them afterwards asks for none.
TEST(MemoryRelease, TreesOfAnyShape) {
    json deep = json::array();
    json* at = &deep;
    for (int i = 0; i < 200000; ++i) {  // far past what recursion would take
        json next = i % 3 ? json::array({1, "x"}) : json::object({{"a", 1}});
        if (at->is_array()) {
            at->push_back(std::move(next));
            at = &at->back();
        } else {
            at = &((*at)["k"] = std::move(next));
        }
    }
    json wide = json::array();
    for (int i = 0; i < 1000; ++i) wide.push_back({{"k", {i, {{"x", "y"}}}}});
    SecureJson secure = *parse_lenient_json(R"({"a":[1,{"b":[[],{},"s"]}],"c":{"d":{"e":[true]}}})");
    for (json* tree : {&deep, &wide}) {
        RefusedAllocations refuse(0);
        release_tree(*tree);
        EXPECT_TRUE(tree->is_null());
        *tree = nullptr;
        EXPECT_EQ(refuse.refused(), 0);
    }
    RefusedAllocations refuse(0);
    release_tree(secure);
    secure = nullptr;
    EXPECT_EQ(refuse.refused(), 0);
}

// The readers of lines and of answers run out of memory at every point of a
// text without asking for more on the way out.
TEST(MemoryShortage, ReadersUnwindWithoutAllocating) {
    const std::string line =
        R"({"jsonrpc":"2.0","id":"r1","method":"tools/call","params":{"name":"create_asset","arguments":)"
        R"({"name":"n","name":"again","tags":[["a",{"b":[1,2.5,null]}],{"c":{}},[]],"secret":"s\u00e9"}}})";
    // What they build is released as it goes, which asks for nothing either.
    each_shortage(
        [&] {
            BoundedJson read = parse_bounded_json(line, 1024, 64);
            if (read.value) release_tree(*read.value);
        },
        "line reader");
    each_shortage(
        [&] {
            std::optional<SecureJson> read = parse_marking_json(R"({"a":[{"b":"c"},[1,2]],"a":{"e":"f"}})");
            if (read) release_tree(*read);
        },
        "marking reader");
    each_shortage(
        [&] {
            json read = api::parse_json_text(line, true);
            release_tree(read);
        },
        "answer parser");
}

// The answer parser reads as nlohmann does: the last of a repeated key
// counts (its earlier value emptied first), marked when asked, and a text
// that is not JSON is discarded.
TEST(MemoryShortage, AnswerParserReadsAsNlohmann) {
    const std::string texts[] = {
        R"({"a":{"x":[1,2]},"b":[],"a":{"y":true}})",
        R"([1,"two",[3,[4,{"five":5.5}]],null,false,-7,18446744073709551615])",
        std::string(5000, '[') + std::string(5000, ']'),
        R"("just a string")",
    };
    for (const std::string& t : texts) EXPECT_EQ(api::parse_json_text(t), json::parse(t)) << t;
    const json marked = api::parse_json_text(R"({"a":1,"b":{"c":1,"c":2,"c":3},"a":[2]})", true);
    EXPECT_EQ(marked["a"], json::array({2}));
    EXPECT_EQ(marked[api::kDuplicateKeysMember], json::array({"a"}));
    EXPECT_EQ(marked["b"][api::kDuplicateKeysMember], json::array({"c", "c"}));
    EXPECT_EQ(marked["b"]["c"], 3);
    for (const char* bad : {"", "{", R"({"a":})", "[1,]", "1 2", R"({"a":1}x)"})
        EXPECT_TRUE(api::parse_json_text(bad).is_discarded()) << bad;
}

// Documents built from nothing (the lock document of the command and the
// tool, the sign-in request's body) run out of memory at each of their
// allocations: each shortage ends in std::bad_alloc. A value the library
// turns from null into a container is typed before its memory is there;
// refused, it was then freed as the container it never got: a crash. (Flat
// documents: an ordered object that holds containers copies them as it
// grows and frees the old copies the library's way, which allocates.)
TEST(MemoryShortage, DocumentsBuiltFromNothing) {
    LockReport lock;
    lock.hadLease = true;
    lock.leaseId = "lease-1";
    lock.serverError = "the service did not answer";
    lock.leaseFileError = "cannot delete the lease file";
    lock.lockEpochError = "cannot write the lock epoch";
    struct Case {
        const char* what;
        std::function<nlohmann::ordered_json()> build;
    };
    const Case cases[] = {
        {"lock", [&] { return lock_report_json(lock); }},
        {"device code", [] { return device_code_body("laptop", "host.example", "read"); }},
    };
    for (const Case& c : cases) {
        each_shortage(
            [&] {
                nlohmann::ordered_json doc = c.build();
                release_tree(doc);  // freed without asking for memory
            },
            c.what, 1);
    }
}

// A cancelled waiting request is dropped, and close() drops the rest, with
// every allocation refused: neither asks for memory, and what they drop goes.
TEST(MemoryShortage, WindowDropsWithoutAllocating) {
    std::vector<rt::Task> turns;
    auto window = std::make_shared<mcp::RequestWindow>(mcp::RequestWindow::Limits{1, 100, 1 << 20},
                                                       [&turns](rt::Task& t) { turns.push_back(std::move(t)); },
                                                       [] {});
    auto run_next = [&turns] {
        rt::Task turn = std::move(turns.front());
        turns.erase(turns.begin());
        turn();
    };
    auto alive = std::make_shared<int>(0);
    std::vector<CancelToken> tokens(6);
    std::vector<int> ran;
    for (int n = 0; n < 6; ++n)
        window->submit(mcp::RequestTask{[&ran, n, alive] { ran.push_back(n); }, tokens[n], 10});
    tokens[2].cancel();
    tokens[4].cancel();
    long refused = -1;
    {
        RefusedAllocations refuse(0);
        window->drop_cancelled();
        refused = refuse.refused();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(alive.use_count(), 1 + 4);
    run_next();  // 0, its slot then to 1
    run_next();  // 1, its slot to 3: 2 was dropped
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    ASSERT_EQ(turns.size(), 1u);
    {
        RefusedAllocations refuse(0);
        window->close();
        refused = refuse.refused();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(alive.use_count(), 1 + 1);  // 3, whose turn is still held
    run_next();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(alive.use_count(), 1);
}

// The Markdown and HTML parsers are C libraries that cannot unwind: a refusal
// inside one leaves it and throws from its caller, wherever it falls, never
// ending the process.
TEST(MemoryShortage, InstructionsUnwindRefusals) {
    prepare_markdown();
    const std::string markdown =
        "# Steps\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ and **new** with [a link](https://example.com \"t\")"
        " and ![an image](https://example.com/i.png \"i\") and <b>raw</b>\n\n<div>block</div>\n\n"
        "```\ncode\n```\n\n> quoted\n\n- one\n- two\n";
    const EditorHtml editor = markdown_to_editor_html(markdown);
    const std::string& html = editor.html;
    ASSERT_EQ(editor.notices.size(), 3u);  // the table, the image, the raw HTML: each path was taken
    ASSERT_NE(html.find("<s>old</s>"), std::string::npos);
    each_shortage([&] { (void)markdown_to_editor_html(markdown); }, "markdown_to_editor_html");
    each_shortage([&] { (void)sanitize_instructions_html(html); }, "sanitize_instructions_html");
    each_shortage([&] { (void)instructions_plain_text(html); }, "instructions_plain_text");
}

// cmark-gfm registers its extensions through its default allocator, which
// prints a line and aborts when refused. Each refusal there, the nth alone or
// every one from the nth on, over the registration's whole count, ends the
// process as a shortage (exit 1 naming memory), never with a signal, and is
// never passed over. Each point runs in a fresh process: registration
// happens once per process, always alike, so the first n that meets no
// refusal (exit 0) is past the count, and so is every later one.
TEST(MemoryShortageDeathTest, MarkdownRegistrationEndsAsAShortage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Far past the registration's count (a few dozen).
    constexpr long kPastTheCount = 200;
    // Set by the test process alone: each point's process runs the test
    // again up to its own point, and the points keep their order whatever
    // ran through.
    bool ran_through = false;
    const auto ended = [&ran_through](int status) {
        ran_through = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
    };
    const auto registration = [](long n, long count) {
        RefusedAllocations refused(n, count);
        prepare_markdown();
        // A refusal that left the registration standing was swallowed.
        std::_Exit(refused.refused() == 0 ? 0 : 2);
    };
    for (long count : {1L, -1L})
        EXPECT_EXIT(registration(0, count), testing::ExitedWithCode(1), "^error: Out of memory: [^\n]*\n$")
            << "count " << count;
    long n = 1;
    for (; n < kPastTheCount && !ran_through; ++n) {
        for (long count : {1L, -1L})
            EXPECT_EXIT(registration(n, count), ended, "^(error: Out of memory: [^\n]*\n)?$")
                << "n " << n << ", count " << count;
    }
    EXPECT_TRUE(ran_through) << "the registration met a refusal at each n up to " << kPastTheCount;
}
