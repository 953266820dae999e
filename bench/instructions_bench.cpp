// Time and peak memory of the four instructions functions on hostile inputs.
// Each measurement runs in a child process of its own, so one peak does not
// hide another and a runaway case ends at the time limit.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "instructions/instructions.hpp"

namespace {

// Repeats `unit` until the text reaches `size` bytes.
std::string repeat(std::string_view unit, std::size_t size) {
    std::string out;
    // The text can pass size by up to one unit less a byte, so this reserve avoids a reallocation:
    // "<div>" for size 12 stops at 15, within 17. The unit must not be empty, or the loop would
    // not end.
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    return out;
}

// make takes the wanted size in bytes; the text it returns may differ from it by a few bytes.
struct Input {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

// Some entries subtract the length of a fixed part from n. The arithmetic is unsigned, so sizes
// should be at least 2,020, the largest amount taken off.
const Input kInputs[] = {
    {"table-probe x|-|-|", [](std::size_t n) { return repeat("x\n|-|-|\n", n); }},
    {"lines then a table", [](std::size_t n) { return repeat("a\n", n - 12) + "|a|b|\n|-|-|\n"; }},
    {"wide table",
     [](std::size_t n) {
         // Both rows need the same number of cells to count as a table, hence equal sizes and
         // units of two bytes. For n = 8 this gives "|a|a|" over "|-|-|".
         std::string head = repeat("|a", n / 2), delim = repeat("|-", n / 2);
         return head + "|\n" + delim + "|\n";
     }},
    {"> nesting", [](std::size_t n) { return std::string(n, '>'); }},
    {"- nesting", [](std::size_t n) { return repeat("- ", n) + "x"; }},
    {"* a list", [](std::size_t n) { return repeat("* a\n", n); }},
    {"1. nesting", [](std::size_t n) { return repeat("1. ", n) + "x"; }},
    {"nesting, blank lines", [](std::size_t n) { return repeat("- ", n / 2) + "x" + std::string(n / 2, '\n') + "y"; }},
    {"deep html + template",
     [](std::size_t n) { return repeat("<div>", n - 40) + "<template>secret</template>"; }},
    {"reopened <b title=N>",
     [](std::size_t n) {
         // The number makes the attributes of each tag differ. HTML parsing keeps at most three
         // equal formatting elements in its active list, so identical tags would not pile up
         // there.
         std::string out;
         for (int i = 0; out.size() < n / 2; ++i) out += "<b title=" + std::to_string(i) + ">";
         return out + repeat("<p>x</p>", n / 2);
     }},
    {"reference uses",
     [](std::size_t n) { return "[x]: https://e.com/" + std::string(2000, 'a') + "\n\n" + repeat("[x] ", n - 2020); }},
    {"html list", [](std::size_t n) { return repeat("<li>a</li>", n); }},
    {"html nesting", [](std::size_t n) { return repeat("<blockquote><div><em>", n); }},
};

// run reduces each result to its length in bytes, which lets functions with different return types
// share one table.
struct Function {
    const char* name;
    std::function<std::size_t(const std::string&)> run;
};

const Function kFunctions[] = {
    {"markdown_to_editor_html", [](const std::string& s) { return qvl::markdown_to_editor_html(s).html.size(); }},
    {"sanitize_instructions_html", [](const std::string& s) { return qvl::sanitize_instructions_html(s).size(); }},
    {"instructions_to_markdown", [](const std::string& s) { return qvl::instructions_to_markdown(s).size(); }},
    {"instructions_plain_text", [](const std::string& s) { return qvl::instructions_plain_text(s).size(); }},
};

// The field must include its colon. strtol skips the blanks after it and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120; a field that is not found gives -1.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Crosses the pipe as raw bytes, so it must stay free of pointers and of members that own memory.
struct Result {
    double seconds;
    double cpu_seconds;  // user and system time: what the call costs on a loaded machine
    long peak_kib;   // peak resident size during the call, input included
    long input_kib;  // resident size before the call
    std::size_t out_bytes;
};

// Runs one function on one input in a child; false when it failed or ran out of time.
bool measure(const Input& input, const Function& fn, std::size_t size, unsigned limit, Result& r) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Set before the input is built, so the limit covers that work too. The signal's default
        // action ends the child, and the parent then reads no result.
        alarm(limit);
        std::string text = input.make(size);
        Result res{};
        // Taken after the text exists, so that subtracting it from the peak leaves what the call
        // itself added.
        res.input_kib = status_kib("VmRSS:");
        // The temporary stream is closed at the end of this statement, which makes the reset take
        // effect before the clocks start.
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        auto t0 = std::chrono::steady_clock::now();
        const std::clock_t c0 = std::clock();
        res.out_bytes = fn.run(text);
        res.cpu_seconds = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        res.peak_kib = status_kib("VmHWM:");
        // A result is far smaller than a pipe's buffer, so this does not wait for the parent.
        // _exit leaves stdio alone; a normal exit would print again any rows inherited unflushed
        // from the parent.
        if (write(fds[1], &res, sizeof res) != sizeof res) _exit(1);
        _exit(0);
    }
    // Without this the read below would wait forever on a child that died without writing.
    close(fds[1]);
    bool ok = read(fds[0], &r, sizeof r) == sizeof r;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Both must hold: a complete result and a normal exit with status 0.
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Usage: instructions_bench [size-in-bytes ...]; default 1 MB and 8 MiB.
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000000, 8u << 20};
    // Matches any part of an input's name: "nesting" selects five of them.
    const char* filter = std::getenv("BENCH_ONLY");
    // Seconds for each measurement. A value of 0 sets no alarm and so no limit.
    unsigned limit = std::getenv("BENCH_LIMIT") ? std::atoi(std::getenv("BENCH_LIMIT")) : 300;
    std::printf("%-22s %-27s %9s %9s %8s %8s %10s %8s\n", "input", "function", "bytes", "seconds", "s/MiB",
                "cpu/MiB", "peak MiB", "peak/in");
    for (const Input& input : kInputs) {
        if (filter && !std::strstr(input.name, filter)) continue;
        for (std::size_t size : sizes)
            for (const Function& fn : kFunctions) {
                Result r{};
                // A failed case gets its own row and the remaining ones still run, since only the
                // child was lost.
                if (!measure(input, fn, size, limit, r)) {
                    std::printf("%-22s %-27s %9zu  failed or over %u s\n", input.name, fn.name, size, limit);
                    continue;
                }
                const double mib = static_cast<double>(size) / (1 << 20);
                // Memory added by the call, in MiB: a peak of 20,480 KiB over 10,240 before it
                // gives 10, and for a 1 MiB input the last column also shows 10.
                const double extra = static_cast<double>(r.peak_kib - r.input_kib) / 1024;
                std::printf("%-22s %-27s %9zu %9.3f %8.3f %8.3f %10.1f %8.1f\n", input.name, fn.name, size,
                            r.seconds, r.seconds / mib, r.cpu_seconds / mib, extra, extra / mib);
                // Shows the row at once, as the next case may run for minutes.
                std::fflush(stdout);
            }
    }
}
