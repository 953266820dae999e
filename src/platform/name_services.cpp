#include "platform/name_services.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "error/memory_end.hpp"

namespace qvl::platform {

namespace {

// What the set-up allocates (its state, each line of nsswitch.conf and
// resolv.conf, the files it reads through), several times over: taken from
// the system and freed just before, it is then served from what the heap
// holds, which no limit refuses.
constexpr std::size_t kSetUpRoom = 64 * 1024;

constexpr const char* kSetUp = "setting up the system's name services";

constexpr int kCrashes[] = {SIGSEGV, SIGBUS, SIGABRT};

// What glibc writes on stderr during the set-up (its failed assertion's
// text) is held back: told after a crash that is not a shortage, or after
// the set-up, and dropped when the shortage is told instead.
int g_stderr = -1;     // the real stderr, while held back
int g_held_back = -1;  // the read end of what was written meanwhile

void give_stderr_back() noexcept {
    if (g_stderr < 0) return;
    ::dup2(g_stderr, STDERR_FILENO);
    ::close(g_stderr);
    g_stderr = -1;
}

void pass_on_held_back() noexcept {
    if (g_held_back < 0) return;
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(g_held_back, buf, sizeof buf)) > 0)
        (void)!::write(STDERR_FILENO, buf, static_cast<std::size_t>(n));
    ::close(g_held_back);
    g_held_back = -1;
}

// A crash inside glibc's set-up with errno ENOMEM is a refused allocation
// it did not check: ended as the shortage it is. Any other crash stays one.
void on_crash(int sig) {
    const bool shortage = errno == ENOMEM;
    give_stderr_back();
    if (shortage) end_for_want_of_memory();
    pass_on_held_back();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);  // returning repeats the fault, or abort raises again
}

// While one lives (on the main thread, before any other starts), a crash
// with errno ENOMEM ends the process as a shortage, and stderr is held back.
class CrashesToldAsShortage {
public:
    CrashesToldAsShortage() noexcept {
        struct sigaction sa {};
        sa.sa_handler = on_crash;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(kCrashes); ++i) ::sigaction(kCrashes[i], &sa, &before_[i]);
        hold_back_stderr();
    }
    ~CrashesToldAsShortage() {
        give_stderr_back();
        pass_on_held_back();
        for (std::size_t i = 0; i < std::size(kCrashes); ++i) ::sigaction(kCrashes[i], &before_[i], nullptr);
    }
    CrashesToldAsShortage(const CrashesToldAsShortage&) = delete;
    CrashesToldAsShortage& operator=(const CrashesToldAsShortage&) = delete;

private:
    // Without a pipe or a descriptor to spare, stderr stays as it is.
    static void hold_back_stderr() noexcept {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (g_stderr < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
            if (g_stderr >= 0) ::close(g_stderr);
            g_stderr = -1;
            ::close(fds[0]);
        } else {
            g_held_back = fds[0];
        }
        ::close(fds[1]);
    }

    struct sigaction before_[std::size(kCrashes)] {};
};

std::mutex g_home_lock;
bool g_home_known = false;
std::optional<std::string> g_home;

// The effective user's home in the passwd database, if it has one there.
std::optional<std::string> look_up_home() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    int rc = 0;
    errno = 0;
    while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out)) == ERANGE) buf.resize(buf.size() * 2);
    if (rc == ENOMEM || errno == ENOMEM) throw CliError::out_of_memory("reading the user database");
    if (out == nullptr || out->pw_dir == nullptr || *out->pw_dir == '\0') return std::nullopt;
    return std::string(out->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> passwd_home() {
    const std::lock_guard hold(g_home_lock);
    if (!g_home_known) {
        // glibc passes a lookup whose service was refused memory on to the
        // next one, and clears errno when that one answers (systemd's makes
        // an entry up for root): two answers that differ tell such a refusal.
        std::optional<std::string> home = look_up_home();
        if (look_up_home() != home) throw CliError::out_of_memory("reading the user database");
        g_home = std::move(home);
        g_home_known = true;
    }
    if (!g_home) return std::nullopt;
    return std::filesystem::path(*g_home);
}

void prepare_name_services() {
    void* room = std::malloc(kSetUpRoom);
    if (room == nullptr) throw CliError::out_of_memory(kSetUp);
    std::free(room);
    const CrashesToldAsShortage told;
    // The hosts database's set-up reads nsswitch.conf (every database's
    // services) and loads the resolver's configuration; it says only
    // through errno that a refusal left part of either unmade.
    errno = 0;
    ::sethostent(0);
    const int err = errno;
    ::endhostent();
    if (err == ENOMEM) throw CliError::out_of_memory(kSetUp);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') (void)passwd_home();
}

}  // namespace qvl::platform
