#include <gtest/gtest.h>

#include <alloca.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/secure.hpp"
#include "platform/vector_registers.hpp"
#include "text/secure_json.hpp"

using namespace qvl;
using json = nlohmann::json;

namespace {

// While set, this thread's stack bounds cannot be read (as when glibc finds
// no free descriptor to read /proc/self/maps for the main thread).
thread_local bool g_hide_stack_bounds = false;

}  // namespace

// Stands in for glibc's, which it calls unless the thread hides its bounds.
extern "C" int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) noexcept {
    if (g_hide_stack_bounds) return ENOMEM;
    using Real = int (*)(pthread_t, pthread_attr_t*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_getattr_np"));
    return real(thread, attr);
}

namespace {

// Runs f on a thread with a stack of `stack` bytes, in a child process so
// that a fault shows as a failure, not as the end of the test binary. Gives
// the child's wait status; f's result is its exit code.
int in_child_thread(std::size_t stack, int (*f)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stack);
        pthread_t thread;
        static int result = 0;
        auto run = [](void* fn) -> void* {
            result = reinterpret_cast<int (*)()>(fn)();
            return nullptr;
        };
        if (pthread_create(&thread, &attr, run, reinterpret_cast<void*>(f)) != 0) _exit(100);
        pthread_join(thread, nullptr);
        _exit(result);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Writes a marker `below` bytes under the caller's frame, in stack that is
// dead once this returns; gives its address.
[[gnu::noinline]] std::uintptr_t leave_marker(std::size_t below) {
    auto* p = static_cast<char*>(alloca(below));
    std::memset(p, 'M', 64);
    asm volatile("" : : "r"(p) : "memory");
    return reinterpret_cast<std::uintptr_t>(p);
}

[[gnu::noinline, gnu::no_sanitize_address]] bool marker_left(std::uintptr_t at) {
    const auto* p = reinterpret_cast<const volatile char*>(at);
    for (int i = 0; i < 64; ++i) {
        if (p[i] != 'M') return false;
    }
    return true;
}

}  // namespace

// Blocks of 2 MiB and more have a mapping of their own; the buffers must
// behave the same on both sides of that size, and while growing across it.
TEST(SecureBuffers, LargeAndSmallBlocksHoldTheirBytes) {
    for (std::size_t n : {std::size_t(100), (std::size_t(2) << 20) - 1, std::size_t(2) << 20, std::size_t(5) << 20}) {
        SecretBytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13);
        for (std::size_t i = 0; i < 70000; ++i) b.push_back(static_cast<std::uint8_t>(i));
        bool same = true;
        for (std::size_t i = 0; i < n; ++i) same = same && b[i] == static_cast<std::uint8_t>(i * 13);
        for (std::size_t i = 0; i < 70000; ++i) same = same && b[n + i] == static_cast<std::uint8_t>(i);
        EXPECT_TRUE(same) << n;
        SecretString s(n, 'x');
        s.append(3, 'y');
        EXPECT_EQ(s.size(), n + 3);
        EXPECT_EQ(s.view().substr(n - 1), "xyyy");
    }
}

// A forked child (run's keeper is one) finds zeroes where a block of its own
// mapping was; the parent keeps its bytes.
TEST(SecureBuffers, ALargeBlockIsWipedInAForkedChild) {
    SecretBytes b(std::size_t(3) << 20, 0x5a);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool zero = true;
        for (const std::uint8_t c : b) zero = zero && c == 0;
        ::_exit(zero ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(exited_zero(status)) << status;
    EXPECT_EQ(b[b.size() / 2], 0x5a);
}

TEST(SecureBuffers, LargePageHintAcceptsAnyBlock) {
    std::string plain((std::size_t(6) << 20) + 123, 'a');
    prefer_large_pages(plain.data(), plain.size());
    prefer_large_pages(plain.data() + 1, 10);
    prefer_large_pages(nullptr, 0);
    EXPECT_EQ(plain.find_first_not_of('a'), std::string::npos);
}

// The start-up call leaves the process non-dumpable; run in a child so the
// test binary keeps its own setting.
TEST(Platform, StartUpMakesTheProcessNonDumpable) {
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int e = platform::make_non_dumpable();
        ::_exit(e != 0 ? 2 : ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
}

// The stack wipe stays inside the thread's stack, however small: a thread
// of 256 KiB asks for a wipe of all of it.
TEST(SecureBuffers, StackWipeStaysInsideASmallStack) {
    const int status = in_child_thread(std::size_t(256) << 10, [] {
        wipe_stack_and_registers(std::size_t(256) << 10);
        return 0;
    });
    EXPECT_TRUE(exited_zero(status)) << "status " << status;
}

// A thread whose stack bounds could not be read once still wipes: a few KiB
// while they are unknown, its whole reach once they can be read again.
TEST(SecureBuffers, StackWipeOutlivesAFailedLookOfTheStack) {
    std::thread([] {
        g_hide_stack_bounds = true;
        wipe_stack_and_registers();  // binds every symbol it calls (a lazy binding takes stack too)
        const std::uintptr_t near = leave_marker(1024);
        wipe_stack_and_registers();
        EXPECT_FALSE(marker_left(near)) << "nothing wiped while the bounds were unknown";
        g_hide_stack_bounds = false;
        const std::uintptr_t deep = leave_marker(std::size_t(64) << 10);
        wipe_stack_and_registers();
        EXPECT_FALSE(marker_left(deep)) << "the wipe stayed off after one failed look";
    }).join();
}

#if defined(__x86_64__)
// A value kept in a vector register across a register wipe survives: each
// wipe names what it zeroes, so a caller that the compiler sees it from
// (interprocedural register allocation) saves its values first. Only an
// optimised build can show the fault.
template <void (*Zero)() noexcept>
[[gnu::noipa]] double sum_across(double a, double b) {
    const double product = a * b;
    const double sum = a + b;
    Zero();
    return product + sum;
}

TEST(SecureBuffers, RegisterWipesNameTheRegistersTheyZero) {
    using namespace platform::detail;
    volatile double a = 4.0, b = 4.0;
    EXPECT_EQ(sum_across<&zero_sse_registers>(a, b), 24.0);
    if (__builtin_cpu_supports("avx")) {
        EXPECT_EQ(sum_across<&zero_avx_registers>(a, b), 24.0);
    }
    if (__builtin_cpu_supports("avx512f")) {
        EXPECT_EQ(sum_across<&zero_avx512_registers>(a, b), 24.0);
    }
}
#endif

// A line's values are counted as they are read: past the bound the tree
// stops being built and the rest is only checked, so no shape of line
// builds a tree of more values, and no number's text is taken whole; a line
// over a bound that is JSON still gives its top-level id. What a value holds
// is counted over its text.
TEST(SecureJsonReader, BoundedReadStopsBuildingPastItsBounds) {
    // `levels` times `open`, `middle`, then as many `close`.
    const auto nested = [](int levels, const std::string& open, const std::string& close,
                           const std::string& middle = "") {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        s += middle;
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    const auto strings = [](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += i ? ",\"\"" : "\"\"";
        return s + "]";
    };
    using Over = BoundedJson::Over;
    struct Case {
        std::string text;
        bool read;
        Over over;
        json id;  // null: none
        std::size_t values = 10;
    };
    const std::string digits(65, '7');
    // Many values one level past the depth, each read apart: a megabyte of them checked in no time.
    std::string siblings = "[0]";
    for (int i = 0; i < 200000; ++i) siblings += ",[{}]";
    const std::vector<Case> cases = {
        {strings(9), true, Over::None, nullptr},                 // ten values with the array
        {strings(10), false, Over::Values, nullptr},             // eleven
        {strings(1000000), false, Over::Values, nullptr},        // a million: built up to the eleventh
        {"{\"a\":[1,2,3],\"b\":{}}", true, Over::None, nullptr},  // six
        {"[1,2", false, Over::None, nullptr},                    // not JSON
        {"{\"x\":" + strings(20) + ",\"id\":\"r1\"}", false, Over::Values, "r1"},  // the id after the bound
        {"{\"id\":7,\"x\":" + strings(20) + "}", false, Over::Values, 7},
        {"{\"id\":1,\"x\":" + strings(20) + ",\"id\":-2}", false, Over::Values, -2},  // the last one counts
        {"{\"i\\u0064\":3,\"x\":" + strings(20) + "}", false, Over::Values, 3},       // an escaped key
        {"{\"x\":{\"id\":1},\"y\":" + strings(20) + "}", false, Over::Values, nullptr},  // not at the top
        {"{\"id\":{\"a\":1},\"x\":" + strings(20) + "}", false, Over::Values, nullptr},  // not an id's kind
        {"{\"id\":7,\"x\":" + strings(20) + ",}", false, Over::None, nullptr},  // not JSON after the bound
        {"[" + std::string(64, '1') + "]", true, Over::None, nullptr},          // the longest number read
        {"{\"id\":\"n\",\"x\":[" + digits + "]}", false, Over::NumberLength, "n"},
        {"{\"id\":" + digits + "}", false, Over::NumberLength, nullptr},  // an id too long to be read
        // JSON past the reader's own limits: a number beyond a double, nesting past 256 levels
        {"{\"id\":\"r\",\"x\":[1e999]}", false, Over::NumberRange, "r"},
        {"{\"x\":-1e999,\"id\":3}", false, Over::NumberRange, 3},
        {"[1e-999]", true, Over::None, nullptr},  // rounds to 0
        {"{\"x\":1e999,}", false, Over::None, nullptr},
        {"{\"id\":4,\"x\":" + nested(300, "[", "]") + "}", false, Over::Depth, 4, 1 << 20},
        {"{\"x\":" + nested(300, "{\"k\":[1,\"]}\",{},[", "]]}") + ",\"id\":\"after\"}", false, Over::Depth, "after", 1 << 20},
        {"{\"x\":" + nested(300, "[{\"k\":", "}]", "0") + ",\"id\":\"o\"}", false, Over::Depth, "o", 1 << 20},
        {"{\"id\":4,\"x\":" + nested(300, "[", "]").substr(1) + "}", false, Over::None, nullptr, 1 << 20},  // one short
        {"{\"id\":4,\"x\":" + nested(300, "[", "}") + "}", false, Over::None, nullptr, 1 << 20},  // mismatched
        {"{\"id\":4,\"x\":" + nested(300, "{\"k\":", "]", "0") + "}", false, Over::None, nullptr, 1 << 20},
        {"{\"id\":4,\"x\":" + nested(300, "[", "]") + "]}", false, Over::None, nullptr, 1 << 20},  // one closed too many
        {"{\"id\":4,\"x\":" + nested(300, "[1,", "]") + "}", false, Over::None, nullptr, 1 << 20},  // a trailing comma
        {"{\"id\":5,\"x\":" + nested(256, "[", "]", siblings) + "}", false, Over::Depth, 5, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const BoundedJson v = parse_bounded_json(c.text, c.values, 64);
        EXPECT_EQ(v.value.has_value(), c.read);
        EXPECT_EQ(v.over, c.over);
        EXPECT_EQ(v.id ? to_plain_json(*v.id) : json(nullptr), c.id);
        if (c.over == Over::Depth) {
            EXPECT_EQ(v.depth, 256);
        }
    }
    // The plain readers refuse both, as nlohmann does.
    EXPECT_FALSE(parse_lenient_json("[1e999]"));
    EXPECT_FALSE(parse_lenient_json(nested(300, "[", "]")));
    const std::string text(1000, 'x');
    const BoundedJson one = parse_bounded_json("[\"" + text + "\"]", 10);
    EXPECT_GE(one.held_bytes, text.size() + 2 * sizeof(SecureJson));
    EXPECT_LT(one.held_bytes, text.size() + 1024);
    EXPECT_GT(parse_bounded_json(strings(9), 10).held_bytes, 10 * (sizeof(SecureJson) + 32));
    // Unbounded readers still take any number.
    EXPECT_DOUBLE_EQ(parse_lenient_json("[" + std::string(300, '9') + "]")->at(0).get<double>(), 1e300);
}

// The id of a line known only in part: the top-level object's, once read
// whole, when the text up to it is JSON.
TEST(SecureJsonReader, IdOfALineReadInPart) {
    struct Case {
        std::string head;
        json id;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"a","method":"x","params":{"pad":"xxxx)", "a"},
        {R"({"method":"x","id":12,"params":[1,2,)", 12},
        {R"({"id":1,"x":"y","id":2,"z":)", 2},
        {R"({"a":)" + std::string(300, '[') + std::string(300, ']') + R"(,"n":1e999,"id":9,"b":)", 9},
        {R"({"i\u0064":3,"x":)", 3},
        {R"({"id":)", nullptr},
        {R"({"id":12)", nullptr},  // maybe more digits to come
        {R"({"id":"abc)", nullptr},
        {R"([{"id":1},)", nullptr},
        {R"({"a":{"id":1},"b":)", nullptr},
        {R"({"a":} "id":1,)", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<SecureJson> id = leading_json_id(c.head, 64);
        EXPECT_EQ(id ? to_plain_json(*id) : json(nullptr), c.id) << c.head.substr(0, 40);
    }
}

// A string is measured, then decoded into a block of its own size: nothing
// of it is held twice, and its buffer is not rounded up to the next power.
TEST(SecureJsonReader, StringsAreSizedOnce) {
    for (const std::string& body : {std::string(3 << 20, 'x'), std::string(1 << 20, 'y') + "\\n\\u00e9\\ud83d\\ude00"}) {
        const std::optional<SecureJson> v = parse_lenient_json("\"" + body + "\"");
        ASSERT_TRUE(v);
        const auto& s = v->get_ref<const WipedString&>();
        EXPECT_EQ(s.capacity(), s.size());
    }
    EXPECT_EQ(text_of(*parse_lenient_json(R"("a\nb\u00e9\ud83d\ude00")")), "a\nb\xc3\xa9\xf0\x9f\x98\x80");
}

// JSON nesting takes stack: a thread of 64 KiB refuses input nested deeper
// than its stack holds, and still reads a request; a thread of the usual
// size reads up to 256 levels.
TEST(SecureJsonReader, NestingFitsTheThreadsStack) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_lenient_json(nested(256)));
    EXPECT_FALSE(parse_lenient_json(nested(258)));
    static std::string deep, request;
    deep = nested(1000);
    request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":[[1]]}}})";
    const int status = in_child_thread(std::size_t(64) << 10, [] {
        if (parse_lenient_json(deep)) return 2;
        return parse_lenient_json(request) ? 0 : 3;
    });
    EXPECT_TRUE(exited_zero(status)) << "status " << status;
}
