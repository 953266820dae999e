/*
 * Keeps prebuilt warning lines and gets them to the user even when memory runs out.
 * telling_untold_warnings owns the list, registers it with a TellingOnTerminate and runs the
 * caller's steps, which add warnings and switch them on or off. A memory shortage that unwinds has
 * them written to stderr, a std::terminate has the handler walk the linked registrations and write
 * them, and a normal end or another CliError hands them to keep_last_words.
 */
#include "lease/untold.hpp"

#include <unistd.h>

#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>

#include "error/error.hpp"
#include "error/memory_end.hpp"
#include "platform/files.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

constexpr std::string_view kWarningPrefix = "warning: ";

std::string warning_line(const std::string& text) { return std::string(kWarningPrefix) + sanitize_terminal_text(text); }

}  // namespace

// A throw from either reserve or from building the line leaves both vectors at the same length, so
// a text and its flag still share one index.
std::size_t UntoldWarnings::add(std::string text, bool standing) {
    texts_.reserve(texts_.size() + 1);
    standing_.reserve(standing_.size() + 1);
    // Neither grows now: both take the new one or neither does.
    texts_.push_back(warning_line(text));
    standing_.push_back(standing ? 1 : 0);
    return texts_.size() - 1;
}

void UntoldWarnings::stand(std::size_t i, bool standing) noexcept { standing_[i] = standing ? 1 : 0; }

void UntoldWarnings::restate(std::size_t i, std::string text) noexcept {
    try {
        // The new line is built in full before the assignment, so a failed allocation leaves the
        // old text whole.
        texts_[i] = warning_line(text);
    } catch (const std::bad_alloc&) {
        // The text as it was stands.
    }
}

bool UntoldWarnings::any_standing() const noexcept {
    for (char standing : standing_)
        if (standing) return true;
    return false;
}

std::string UntoldWarnings::standing_text() const {
    std::string text;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        if (!standing_[i]) continue;
        if (!text.empty()) text += ' ';
        // Stored lines carry the prefix; it is cut here, so "warning: a" and "warning: b" join as
        // "a b".
        text += std::string_view(texts_[i]).substr(kWarningPrefix.size());
    }
    return text;
}

void UntoldWarnings::tell(int fd) const noexcept {
    for (std::size_t i = 0; i < texts_.size(); ++i)
        if (standing_[i]) (void)platform::write_line(fd, texts_[i]);
}

void UntoldWarnings::keep_as_last_words() const noexcept {
    // A fixed array on the stack needs no allocation; standing warnings past the 32nd are left
    // out.
    const char* lines[32];
    std::size_t count = 0;
    for (std::size_t i = 0; i < texts_.size() && count < std::size(lines); ++i)
        if (standing_[i]) lines[count++] = texts_[i].c_str();
    keep_last_words(lines, count);
}

namespace {

// Every TellingOnTerminate alive, linked through themselves: registering
// one allocates nothing.
std::mutex g_tellers_mutex;
TellingOnTerminate* g_tellers = nullptr;
std::terminate_handler g_next_terminate = nullptr;

[[noreturn]] void tell_then_terminate() noexcept {
    tell_all_on_terminate();
    if (g_next_terminate != nullptr) g_next_terminate();
    std::abort();
}

}  // namespace

void tell_all_on_terminate() noexcept {
    const std::lock_guard lock(g_tellers_mutex);
    for (const TellingOnTerminate* t = g_tellers; t != nullptr; t = t->next_) t->untold_.tell(STDERR_FILENO);
}

TellingOnTerminate::TellingOnTerminate(const UntoldWarnings& untold) noexcept : untold_(untold) {
    const std::lock_guard lock(g_tellers_mutex);
    next_ = g_tellers;
    if (next_ != nullptr) next_->prev_ = this;
    g_tellers = this;
    // set_terminate returns the handler it replaces. On a later registration that can be this same
    // handler, and storing it would make tell_then_terminate call itself without end.
    std::terminate_handler previous = std::set_terminate(tell_then_terminate);
    if (previous != tell_then_terminate) g_next_terminate = previous;
}

TellingOnTerminate::~TellingOnTerminate() {
    const std::lock_guard lock(g_tellers_mutex);
    if (prev_ != nullptr) prev_->next_ = next_;
    else g_tellers = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
}

void telling_untold_warnings(const std::function<void(UntoldWarnings&)>& steps) {
    UntoldWarnings untold;
    // Declared after untold, so it is destroyed first and the handler never reaches a dead list.
    const TellingOnTerminate terminate_tells(untold);
    try {
        steps(untold);
    } catch (const std::bad_alloc&) {
        // Passes no lines as last words, since the warnings are written right here.
        keep_last_words(nullptr, 0);
        untold.tell(STDERR_FILENO);
        throw;
    } catch (const CliError& e) {
        if (e.for_lack_of_memory()) {
            untold.tell(STDERR_FILENO);
            // Its own text may be the truth about the service (a write that
            // may have landed): a shortage that ends the command where
            // nothing unwinds still tells it.
            const char* message = e.message.c_str();
            keep_last_words(&message, 1, "error: ");
        } else {
            untold.keep_as_last_words();
        }
        throw;
    }
    untold.keep_as_last_words();
}

}  // namespace qvl
