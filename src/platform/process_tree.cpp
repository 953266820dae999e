#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "platform/files.hpp"

namespace qvl::platform {

ChildSubreaper::ChildSubreaper() noexcept : set_(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {}

ChildSubreaper::~ChildSubreaper() {
    if (set_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

namespace {

// Adds the pids listed in one task's children file; false when it cannot be read.
bool read_children(int dir, const char* task, std::vector<pid_t>& out) {
    const std::string name = std::string(task) + "/children";
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // A long list that changes between two reads may lose a pid; the
    // caller's next round finds it.
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    pid_t pid = 0;
    bool digits = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            pid = pid * 10 + (c - '0');
            digits = true;
        } else if (digits) {
            out.push_back(pid);
            pid = 0;
            digits = false;
        }
    }
    if (digits) out.push_back(pid);
    return true;
}

}  // namespace

std::optional<std::vector<pid_t>> child_processes() noexcept {
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    if (!tasks) return std::nullopt;
    try {
        std::vector<pid_t> out;
        bool any = false;
        while (const dirent* e = ::readdir(tasks.get())) {
            if (e->d_name[0] == '.') continue;
            // A thread that ended meanwhile has handed its children on to another.
            if (read_children(::dirfd(tasks.get()), e->d_name, out)) any = true;
        }
        if (!any) return std::nullopt;
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // no memory for the list: the caller cannot see the tree
    }
}

bool has_child_processes() noexcept {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
    } while (r < 0 && errno == EINTR);
    return !(r < 0 && errno == ECHILD);
}

bool reap_child(pid_t pid) noexcept {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG | __WALL);
    } while (r < 0 && errno == EINTR);
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace qvl::platform
