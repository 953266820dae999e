#pragma once
// Warnings about what lives on the service (a lease that stays valid, an
// unlock already saved), each built before the step it is about: a command
// cut short by a shortage, in that step or after it, still gives them,
// without asking for memory.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qvl {

class UntoldWarnings {
public:
    // A warning, standing (told should a shortage end the command) or not
    // yet; its index. Allocates: before the step it is about.
    std::size_t add(std::string text, bool standing = true);
    void stand(std::size_t i, bool standing) noexcept;
    // Said anew (with its true cause); as it was when there is no memory.
    void restate(std::size_t i, std::string text) noexcept;
    std::size_t size() const noexcept { return texts_.size(); }
    bool any_standing() const noexcept;
    // The standing ones as one text, for a caller that tells them inside its
    // own error (an MCP tool's). Allocates.
    std::string standing_text() const;
    // Writes each standing warning to `fd` as a "warning: " line; allocates nothing.
    void tell(int fd) const noexcept;
    // Hands the standing ones to the memory end (keep_last_words), so a
    // shortage after the steps, where nothing unwinds, still tells them.
    void keep_as_last_words() const noexcept;

private:
    std::vector<std::string> texts_;
    std::vector<char> standing_;
};

class TellingOnTerminate;
// What the terminate handler does first: every TellingOnTerminate alive tells.
void tell_all_on_terminate() noexcept;

// While alive, a std::terminate (a shortage where nothing unwinds: one in a
// destructor, or in a thread) tells the warnings of `untold` left standing
// on stderr first. Any number may live at once, on any threads.
class TellingOnTerminate {
public:
    explicit TellingOnTerminate(const UntoldWarnings& untold) noexcept;
    ~TellingOnTerminate();
    TellingOnTerminate(const TellingOnTerminate&) = delete;
    TellingOnTerminate& operator=(const TellingOnTerminate&) = delete;

private:
    friend void tell_all_on_terminate() noexcept;
    const UntoldWarnings& untold_;
    TellingOnTerminate* prev_ = nullptr;
    TellingOnTerminate* next_ = nullptr;
};

// Runs `steps`; should a shortage (std::bad_alloc, or an error naming one) end them, the warnings
// left standing are told on stderr before it goes on, and so they are
// before a std::terminate meanwhile (a shortage where nothing unwinds).
// Otherwise those standing when the steps end are kept as the memory end's
// last words, for a shortage between here and the command's end.
void telling_untold_warnings(const std::function<void(UntoldWarnings&)>& steps);

}  // namespace qvl
