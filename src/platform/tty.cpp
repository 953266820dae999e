#include "platform/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"
#include "text/output.hpp"

namespace qvl::platform {

namespace {

// The settings to put back if a signal ends the process mid-prompt.
int g_tty_fd = -1;
struct termios g_saved;
// Write end of the pipe through which a stop signal reaches the reading loop.
int g_stop_pipe = -1;

constexpr std::array<int, 3> kStopSignals = {SIGTSTP, SIGTTIN, SIGTTOU};

// A SIGXFSZ of qvl's own write is no signal to end by (cause_of); a fault
// puts the terminal back too, then crashes as it would have.
extern "C" void restore_and_reraise(int sig, siginfo_t* info, void*) {
    if (cause_of(sig, *info) == SignalCause::OwnWrite) return;
    if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Marks a note of SIGTTIN or SIGTTOU that the kernel sent because the job
// used its terminal from the background.
constexpr unsigned char kFromBackground = 0x80;

// The stop itself happens in the reading loop, which may be another thread:
// it restores the terminal first, so nothing typed while stopped is hidden,
// and hides it again on resume.
extern "C" void note_stop(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if ((sig == SIGTTIN || sig == SIGTTOU) && info != nullptr && info->si_code == SI_KERNEL) b |= kFromBackground;
    if (g_stop_pipe >= 0) (void)!::write(g_stop_pipe, &b, 1);
    errno = saved_errno;
}

constexpr std::string_view kPassphrase = "the passphrase";

CliError read_error(std::string_view what, std::string_view why) {
    return CliError::usage("Cannot read " + std::string(what) + ": " + std::string(why));
}

void write_prompt(int fd, std::string_view s) {
    if (int err = write_all(fd, s.data(), s.size())) throw read_error(kPassphrase, std::strerror(err));
}

bool in_foreground_of(int tty) { return tcgetpgrp(tty) == getpgrp(); }

// Reads whatever stop signals are queued; the last one still due, or 0. The
// kernel sends its background stop to the whole process and retries the call
// until the reading thread takes one, so another thread may note one late,
// after the stop was taken: in the foreground it is no longer due, or the job
// would stop again as soon as it was brought forward. One sent by a user
// stops the job wherever it is, as its default does.
int drain_stops(int fd, int tty) {
    int sig = 0;
    unsigned char b = 0;
    while (::read(fd, &b, 1) == 1) {
        if ((b & kFromBackground) != 0 && in_foreground_of(tty)) continue;
        sig = b & ~kFromBackground;
    }
    return sig;
}

// How much of the terminal a read hides.
enum class Hide {
    Everything,  // the prompt: echo, line editing and the signal keys off
    EchoOnly,    // stdin: echo off; the line discipline and the signal keys as set
};

// The terminal changed for the length of one read, with the signal handlers
// that undo it. Stop signals come through the pipe to the reading loop.
class HiddenMode {
public:
    HiddenMode(int fd, Hide part, std::string_view what, int stop_read, int stop_write)
        : fd_(fd), part_(part), stop_read_(stop_read) {
        // Fails here, before any handler is changed, where fd is no terminal.
        if (tcgetattr(fd, &saved_) != 0) throw read_error(what, std::strerror(errno));
        g_stop_pipe = stop_write;
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_sigaction = restore_and_reraise;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        const auto ending = ending_signals();
        for (std::size_t i = 0; i < ending.size(); ++i) {
            sigaction(ending[i].sig, &sa, &old_ending_[i]);
            // One ignored as we came (nohup's SIGHUP) stays ignored.
            if ((old_ending_[i].sa_flags & SA_SIGINFO) == 0 && old_ending_[i].sa_handler == SIG_IGN)
                sigaction(ending[i].sig, &old_ending_[i], nullptr);
        }
        for (std::size_t i = 0; i < kStopSignals.size(); ++i) catch_stop(i);
        if (!hide()) {
            int e = errno;
            restore(TCSADRAIN);
            throw read_error(what, std::strerror(e));
        }
    }
    ~HiddenMode() { restore(TCSADRAIN); }
    HiddenMode(const HiddenMode&) = delete;
    HiddenMode& operator=(const HiddenMode&) = delete;

    // The key that suspends a job, when the terminal had the signal keys on.
    bool is_suspend_key(char c) const {
        const cc_t key = saved_.c_cc[VSUSP];
        return (saved_.c_lflag & ISIG) != 0 && key != _POSIX_VDISABLE && static_cast<cc_t>(c) == key;
    }

    // Puts the terminal back, stops the process with `sig` as its own
    // disposition would, and hides the terminal again once it resumes.
    void stop_with(int sig) {
        pause_for(sig);
        (void)hide();
    }

private:
    static std::size_t stop_index(int sig) {
        for (std::size_t i = 0; i < kStopSignals.size(); ++i)
            if (kStopSignals[i] == sig) return i;
        return 0;
    }
    void catch_stop(std::size_t i) {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_sigaction = note_stop;
        sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a background read must not loop
        struct sigaction* old = installed_[i] ? nullptr : &old_stop_[i];
        sigaction(kStopSignals[i], &sa, old);
        installed_[i] = true;
        // Ignored as we came (a job that may use the terminal from the
        // background): left ignored, so the kernel lets the change through.
        if (old_stop_[i].sa_handler == SIG_IGN) sigaction(kStopSignals[i], &old_stop_[i], nullptr);
    }
    void pause_for(int sig) {
        if (hidden_now_) tcsetattr(fd_, TCSAFLUSH, &saved_);
        hidden_now_ = false;
        g_tty_fd = -1;  // nothing to put back until hidden again
        const std::size_t i = stop_index(sig);
        sigaction(sig, &old_stop_[i], nullptr);
        // Sent to this thread, so the stop takes hold before raise returns.
        sigset_t only, before;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_UNBLOCK, &only, &before);
        raise(sig);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        catch_stop(i);
        // Restoring from the background may have queued a SIGTTOU of its own.
        (void)drain_stops(stop_read_, fd_);
    }
    // The settings are read anew each time, and only in the foreground: in
    // the background the terminal holds what the shell set for itself (its
    // line editor has line mode off), not what the job is to read with.
    bool hide() {
        for (;;) {
            if (!wait_for_foreground()) return false;
            if (tcgetattr(fd_, &saved_) != 0) return false;
            hidden_ = hidden_settings(saved_, part_);
            g_saved = saved_;
            g_tty_fd = fd_;
            if (tcsetattr(fd_, TCSAFLUSH, &hidden_) == 0) {
                hidden_now_ = true;
                return true;
            }
            if (errno != EINTR) return false;
            // Sent to the background in between: it stops here.
            if (int sig = drain_stops(stop_read_, fd_)) pause_for(sig);
        }
    }
    // tcdrain changes nothing, but from the background the kernel answers it
    // as it answers a change of the settings: SIGTTOU, so the job stops here
    // until it is brought forward. Where the kernel lets it through (SIGTTOU
    // ignored, a terminal that is not ours to control) the settings are read
    // as they are. False on failure (EIO for a job no shell will resume).
    bool wait_for_foreground() {
        while (!in_foreground()) {
            if (tcdrain(fd_) == 0) return true;
            if (errno != EINTR) return false;
            if (int sig = drain_stops(stop_read_, fd_)) pause_for(sig);
        }
        return true;
    }
    bool in_foreground() const { return in_foreground_of(fd_); }
    static struct termios hidden_settings(const struct termios& saved, Hide part) {
        struct termios hidden = saved;
        if (part == Hide::EchoOnly) {
            hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        } else {
            hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
            hidden.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
            hidden.c_cc[VMIN] = 1;
            hidden.c_cc[VTIME] = 0;
        }
        return hidden;
    }
    void restore(int when) {
        if (hidden_now_) tcsetattr(fd_, when, &saved_);
        hidden_now_ = false;
        g_tty_fd = -1;
        const auto ending = ending_signals();
        for (std::size_t i = 0; i < ending.size(); ++i) sigaction(ending[i].sig, &old_ending_[i], nullptr);
        for (std::size_t i = 0; i < kStopSignals.size(); ++i)
            if (installed_[i]) sigaction(kStopSignals[i], &old_stop_[i], nullptr);
        g_stop_pipe = -1;
    }
    int fd_;
    Hide part_;
    int stop_read_;
    bool hidden_now_ = false;
    struct termios saved_ {};
    struct termios hidden_ {};
    std::array<struct sigaction, kMaxEndingSignals> old_ending_{};
    std::array<struct sigaction, kStopSignals.size()> old_stop_{};
    std::array<bool, kStopSignals.size()> installed_{};
};

// Drops the last UTF-8 character of the line.
void erase_last(SecretString& line) {
    while (!line.empty()) {
        unsigned char c = static_cast<unsigned char>(line.back());
        line.pop_back();
        if ((c & 0xC0) != 0x80) break;
    }
}

}  // namespace

SecretString read_hidden_line(std::string_view prompt, std::string_view interrupt_message) {
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) throw read_error(kPassphrase, std::strerror(errno));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw read_error(kPassphrase, std::strerror(errno));
    Fd stop_read(pipe_fds[0]);
    Fd stop_write(pipe_fds[1]);
    SecretString line;
    line.reserve(256);
    {
        // Echo goes off before the prompt shows, so nothing typed is ever echoed.
        HiddenMode hidden(tty.get(), Hide::Everything, kPassphrase, stop_read.get(), stop_write.get());
        write_prompt(tty.get(), prompt);
        for (;;) {
            struct pollfd fds[2] = {{tty.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                line.wipe();
                throw read_error(kPassphrase, std::strerror(e));
            }
            int stop = (fds[1].revents & POLLIN) != 0 ? drain_stops(stop_read.get(), tty.get()) : 0;
            char c = 0;
            if (stop == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = ::read(tty.get(), &c, 1);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n < 0) {
                    int e = errno;
                    line.wipe();
                    throw read_error(kPassphrase, std::strerror(e));
                }
                if (n == 0 || (c == 0x04 && line.empty())) {
                    line.wipe();
                    throw read_error(kPassphrase, "end of input");
                }
                if (hidden.is_suspend_key(c)) stop = SIGTSTP;
            }
            if (stop != 0) {
                // Like a fresh prompt after the job comes back: what was typed
                // before the stop is dropped with the terminal's pending input.
                line.wipe();
                (void)::write(tty.get(), "\n", 1);
                hidden.stop_with(stop);
                (void)drain_stops(stop_read.get(), tty.get());
                write_prompt(tty.get(), prompt);
                continue;
            }
            if (c == '\r' || c == '\n') break;
            if (c == 0x03) {
                line.wipe();
                c = 0;
                (void)::write(tty.get(), "\n", 1);
                throw interrupted_error(2, std::string(interrupt_message));
            }
            if (c == 0x7f || c == 0x08) erase_last(line);
            else if (c == 0x15) line.wipe();
            // Other control keys are not part of a passphrase; a tab is.
            else if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) line.push_back(c);
            c = 0;
        }
    }
    // The typed line end was not echoed.
    (void)::write(tty.get(), "\n", 1);
    return line;
}

struct UnechoedInput::State {
    Fd stop_read;
    Fd stop_write;
    std::optional<HiddenMode> mode;
};

UnechoedInput::UnechoedInput(int fd, std::string_view prompt, std::string_view what)
    : fd_(fd), prompt_(prompt), what_(what), state_(std::make_unique<State>()) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw read_error(what_, IoError(errno).text());
    state_->stop_read = Fd(pipe_fds[0]);
    state_->stop_write = Fd(pipe_fds[1]);
    // Echo goes off before the prompt shows, so nothing typed is ever echoed.
    state_->mode.emplace(fd, Hide::EchoOnly, what_, state_->stop_read.get(), state_->stop_write.get());
    (void)write_err_raw(prompt_);
}

UnechoedInput::~UnechoedInput() {
    state_->mode.reset();
    // The typed line end was not echoed.
    (void)write_err_raw("\n");
}

std::size_t UnechoedInput::read(std::uint8_t* into, std::size_t size, bool& restarted) {
    const int stop_read = state_->stop_read.get();
    for (;;) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw read_error(what_, IoError(errno).text());
        }
        if ((fds[1].revents & POLLIN) != 0) {
            if (const int stop = drain_stops(stop_read, fd_)) {
                // Back from the stop, the prompt shows anew and what was typed
                // before it is dropped (the pending input went with the stop).
                (void)write_err_raw("\n");
                state_->mode->stop_with(stop);
                (void)write_err_raw(prompt_);
                restarted = true;
                continue;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(fd_, into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR && errno != EAGAIN) throw read_error(what_, IoError(errno).text());
    }
}

}  // namespace qvl::platform
