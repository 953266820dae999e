#include "platform/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.hpp"
#include "platform/spawn_setup.hpp"

namespace qvl::platform {

namespace {

// A launcher that stays with the browser is waited for by a thread of its
// own, so it never lingers as a zombie.
void reap_in_background(pid_t pid) noexcept {
    try {
        start_detached_thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        });
    } catch (...) {
        // No thread: the child stays unreaped until qvl exits.
    }
}

}  // namespace

bool open_in_browser(const std::string& url, std::chrono::milliseconds wait) noexcept {
    // A link that starts like an option would be read as one.
    if (url.empty() || url.front() == '-') return false;
    SpawnSetup s;
    if (posix_spawnattr_init(&s.attr) != 0) return false;
    s.attr_ok = true;
    if (posix_spawn_file_actions_init(&s.actions) != 0) return false;
    s.actions_ok = true;

    // The child must not inherit our ignored SIGPIPE nor any blocked signal,
    // and must not be killed with us by a Ctrl-C meant for the wait.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
    if (posix_spawnattr_setsigdefault(&s.attr, &defaults) != 0 || posix_spawnattr_setsigmask(&s.attr, &none) != 0 ||
        posix_spawnattr_setpgroup(&s.attr, 0) != 0 || posix_spawnattr_setflags(&s.attr, flags) != 0)
        return false;

    // Keep the launcher's chatter off our terminal and away from our input,
    // and none of our other descriptors (a pooled connection's socket, lock
    // files) in its hands.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        int mode = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", mode, 0) != 0) return false;
    }
    if (posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1) != 0) return false;

    // The token and session string a user may have set are not the browser's.
    std::vector<std::string> env;
    std::vector<char*> envp;
    try {
        env = environment_without_own_variables();
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    } catch (...) {
        return false;
    }

    char prog[] = "xdg-open";
    std::string arg = url;
    char* argv[] = {prog, arg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, prog, &s.actions, &s.attr, argv, envp.data()) != 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            reap_in_background(pid);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qvl::platform
