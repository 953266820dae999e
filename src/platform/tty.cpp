#include "platform/tty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "error/error.hpp"

namespace qvl::platform {

namespace {

// The settings to put back if a signal ends the process mid-prompt.
int g_tty_fd = -1;
struct termios g_saved;

constexpr std::array<int, 5> kFatalSignals = {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGTSTP};

extern "C" void restore_and_reraise(int sig) {
    if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

CliError read_error(std::string_view why) {
    return CliError::usage("Cannot read the passphrase: " + std::string(why));
}

// Raw mode for the length of one prompt, with the signal handlers that undo it.
class RawMode {
public:
    explicit RawMode(int fd) : fd_(fd) {
        if (tcgetattr(fd, &saved_) != 0) throw read_error(std::strerror(errno));
        struct termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_saved = saved_;
        g_tty_fd = fd;
        struct sigaction sa {};
        sa.sa_handler = restore_and_reraise;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &sa, &old_[i]);
        if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
            int e = errno;
            restore();
            throw read_error(std::strerror(e));
        }
    }
    ~RawMode() { restore(); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    void restore() {
        tcsetattr(fd_, TCSADRAIN, &saved_);
        for (std::size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &old_[i], nullptr);
        g_tty_fd = -1;
    }
    int fd_;
    struct termios saved_ {};
    std::array<struct sigaction, kFatalSignals.size()> old_{};
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw read_error(std::strerror(errno));
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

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
    Fd tty{::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (tty.fd < 0) throw read_error(std::strerror(errno));
    SecretString line;
    line.reserve(256);
    {
        // Echo goes off before the prompt shows, so nothing typed is ever echoed.
        RawMode raw(tty.fd);
        write_all(tty.fd, prompt);
        for (;;) {
            char c = 0;
            ssize_t n = ::read(tty.fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int e = errno;
                line.wipe();
                throw read_error(std::strerror(e));
            }
            if (n == 0 || (c == 0x04 && line.empty())) {
                line.wipe();
                throw read_error("end of input");
            }
            if (c == '\r' || c == '\n') break;
            if (c == 0x03) {
                line.wipe();
                c = 0;
                (void)::write(tty.fd, "\n", 1);
                throw interrupted_error(2, std::string(interrupt_message));
            }
            if (c == 0x7f || c == 0x08) erase_last(line);
            else if (c == 0x15) line.wipe();
            else if (c != 0x04) line.push_back(c);
            c = 0;
        }
    }
    // The typed line end was not echoed.
    (void)::write(tty.fd, "\n", 1);
    return line;
}

}  // namespace qvl::platform
