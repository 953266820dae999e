#include "error/memory_end.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "error/error.hpp"
#include "error/report.hpp"
#include "platform/files.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

constexpr char kDefaultLine[] = "error: Out of memory: the command needed more memory than the system would give.\n";

// Filled once before any thread; read only by the end.
char g_report[1024];
std::size_t g_report_size = 0;
bool g_report_is_document = false;

std::terminate_handler g_default_terminate = nullptr;

// The last words (keep_last_words), whole lines, each with its line feed.
char g_last_words[8192];
std::size_t g_last_words_size = 0;
std::atomic_flag g_last_words_lock = ATOMIC_FLAG_INIT;

struct LastWordsLock {
    LastWordsLock() noexcept {
        while (g_last_words_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~LastWordsLock() { g_last_words_lock.clear(std::memory_order_release); }
};

std::atomic<void (*)() noexcept> g_cleanup{nullptr};

std::atomic<std::uint64_t> g_refused{0};
thread_local std::uint64_t t_refused = 0;

// Whether memory is short now: an exception object as large as the
// program's own could not be made.
bool memory_short_now() noexcept {
    void* p = std::malloc(512);
    if (p == nullptr) return true;
    std::free(p);
    return false;
}

[[noreturn]] void on_terminate() noexcept {
    if (std::current_exception() != nullptr) {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            end_for_want_of_memory();
        } catch (...) {
        }
    } else if (memory_short_now() || g_refused.load(std::memory_order_relaxed) != 0) {
        // No active exception: the runtime could not make the thrown
        // object (nor take one from its emergency pool) for want of memory.
        end_for_want_of_memory();
    }
    if (g_default_terminate != nullptr) g_default_terminate();
    std::abort();
}

}  // namespace

void prepare_memory_end(bool json) {
    std::terminate_handler previous = std::set_terminate(on_terminate);
    if (previous != on_terminate) g_default_terminate = previous;
    try {
        const CliError e = CliError::out_of_memory("the command");
        const std::string text = json ? dump_json(error_document(e)) : format_error_text(e, false);
        if (text.size() < sizeof g_report) {
            std::memcpy(g_report, text.data(), text.size());
            g_report_size = text.size();
            g_report_is_document = json;
        }
    } catch (const std::bad_alloc&) {
        // The stderr line stands.
    }
}

void keep_last_words(const char* const* lines, std::size_t count, const char* prefix) noexcept {
    LastWordsLock lock;
    const std::size_t p = std::strlen(prefix);
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = std::strlen(lines[i]);
        if (size + p + n + 1 > sizeof g_last_words) break;
        std::memcpy(g_last_words + size, prefix, p);
        std::memcpy(g_last_words + size + p, lines[i], n);
        g_last_words[size + p + n] = '\n';
        size += p + n + 1;
    }
    g_last_words_size = size;
}

void tell_last_words() noexcept {
    LastWordsLock lock;
    if (g_last_words_size != 0) (void)platform::write_all(STDERR_FILENO, g_last_words, g_last_words_size);
    g_last_words_size = 0;
}

void set_memory_end_cleanup(void (*cleanup)() noexcept) noexcept { g_cleanup.store(cleanup); }

void end_for_want_of_memory() noexcept {
    // A result already delivered whole stands: the command is done, and
    // with --json stdout can carry no other document. Its exports stay.
    if (result_delivered() && lost_output_errno() == 0) ::_exit(0);
    if (auto cleanup = g_cleanup.load()) cleanup();
    tell_last_words();
    if (g_report_size == 0) {
        (void)platform::write_all(STDERR_FILENO, kDefaultLine, sizeof kDefaultLine - 1);
    } else if (!g_report_is_document) {
        (void)platform::write_line(STDERR_FILENO, {g_report, g_report_size});
    } else if (claim_json_document()) {
        (void)platform::write_line(STDOUT_FILENO, {g_report, g_report_size});
    }
    ::_exit(1);
}

void note_refused_allocation() noexcept {
    ++t_refused;
    g_refused.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t refused_allocations_on_this_thread() noexcept { return t_refused; }

std::uint64_t refused_allocations_in_process() noexcept { return g_refused.load(std::memory_order_relaxed); }

}  // namespace qvl
