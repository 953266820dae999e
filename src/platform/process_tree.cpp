#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "error/error.hpp"

namespace qvl::platform {

namespace {

// A process of the tree, found and checked, waiting for its turn without a
// descriptor. Its turn opens it again and checks it is the same process.
struct Entry {
    pid_t pid;  // in /proc's numbers
    pid_t own;  // in this process's pid namespace: for pidfd_open, kill and the names
    int threads;  // 1 spares the listing of its threads
    unsigned long long start;  // its start time, in clock ticks since boot
    unsigned long long ino;    // its pidfd's inode: one per process on kernels with pidfs
};

// One walk's view of /proc.
struct Walk {
    pid_t self = 0;  // this process in /proc's numbers
    int level = 0;   // how many pid namespaces /proc's lies above this process's
    long deadline = LONG_MAX;
    bool partial = false;  // something of the tree went unseen
};

bool g_no_pidfds = false;

long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

bool past(Walk& w) {
    if (now_ms() < w.deadline) return false;
    w.partial = true;
    return true;
}

char* put(char* p, const char* s) {
    while (*s) *p++ = *s++;
    return p;
}

char* put_num(char* p, long n) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (k > 0) *p++ = digits[--k];
    return p;
}

// "/proc/<pid>/<rest>" into `buf` (room for 64 bytes).
const char* proc_path(char* buf, pid_t pid, const char* rest) {
    char* p = put(buf, "/proc/");
    p = put_num(p, pid);
    *p++ = '/';
    p = put(p, rest);
    *p = '\0';
    return buf;
}

// Opens a file of /proc. A process that is gone is no fault; no descriptor
// or memory for it leaves part of the tree unseen.
int open_proc(Walk& w, int dir, const char* path, int flags) {
    const int fd = ::openat(dir, path, flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) w.partial = true;
    return fd;
}

ssize_t read_some(int fd, char* buf, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

struct Stat {
    char state = 0;
    pid_t ppid = 0;  // in /proc's numbers
    int threads = 0;
    unsigned long long start = 0;
};

// /proc/<pid>/stat; false when gone.
bool read_stat(Walk& w, pid_t pid, Stat& s) {
    char path[64];
    const int fd = open_proc(w, AT_FDCWD, proc_path(path, pid, "stat"), 0);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t n = read_some(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    // "pid (comm) S ppid ...": the name may hold anything, so its last ")".
    ssize_t i = n - 1;
    while (i >= 0 && buf[i] != ')') --i;
    if (i < 0 || i + 4 >= n) return false;
    s.state = buf[i + 2];
    // The fields after the state: ppid is the first, num_threads the 17th,
    // starttime the 19th.
    constexpr int kFields = 19;
    unsigned long long fields[kFields] = {};
    int k = 0;
    for (i += 4; i < n && k < kFields; ++i) {
        if (buf[i] == ' ') ++k;
        else if (buf[i] >= '0' && buf[i] <= '9') fields[k] = fields[k] * 10 + static_cast<unsigned>(buf[i] - '0');
        // A negative field (priority, nice) is none of these.
    }
    if (k < kFields - 1) return false;
    s.ppid = static_cast<pid_t>(fields[0]);
    s.threads = static_cast<int>(fields[16]);
    s.start = fields[18];
    return true;
}

// The NSpid line of /proc/<pid>/status: the process's pid in each pid
// namespace from /proc's own down to its own. Sets `at` to entry `index`
// and `last` to the last; returns how many there are (0: none read).
int read_nspid(Walk& w, pid_t pid, int index, pid_t& at, pid_t& last) {
    char path[64];
    const int fd = open_proc(w, AT_FDCWD, proc_path(path, pid, "status"), 0);
    if (fd < 0) return 0;
    // Line by line in pieces: a long Groups line may come first.
    const char* const key = "NSpid:";
    char buf[256];
    int matched = 0;  // characters of `key` seen at the start of this line
    bool in_line = false;  // within the NSpid line's numbers
    bool line_start = true;
    int count = 0;
    long v = 0;
    bool digits = false;
    bool done = false;
    while (!done) {
        const ssize_t got = read_some(fd, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got && !done; ++i) {
            const char c = buf[i];
            if (in_line) {
                if (c >= '0' && c <= '9') {
                    v = v * 10 + (c - '0');
                    digits = true;
                    continue;
                }
                if (digits) {
                    if (count == index) at = static_cast<pid_t>(v);
                    last = static_cast<pid_t>(v);
                    ++count;
                    v = 0;
                    digits = false;
                }
                if (c == '\n') done = true;
                continue;
            }
            if (c == '\n') {
                line_start = true;
                matched = 0;
                continue;
            }
            if (line_start && c == key[matched]) {
                if (key[++matched] == '\0') in_line = true;
                continue;
            }
            line_start = false;
        }
    }
    ::close(fd);
    return done ? count : 0;
}

// A pidfd turns readable once its whole process has ended.
bool ended(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Pins /proc's `pid`: a pidfd opened by its number in this namespace, then
// its stat read and both found to be one running process that is either
// listed as a child of `parent` (open as `parent_fd`) or, with `known`, the
// process found before. Its parent is `parent` or, once that ended, this
// process: whatever lies below this subreaper belongs to the tree. Sets
// `out` and `fd` (-1 where the kernel has no pidfds).
bool pin(Walk& w, pid_t pid, const Entry& parent, int parent_fd, const Entry* known, Entry& out, int& fd) {
    fd = -1;
    pid_t own = pid;
    pid_t last = 0;
    if (w.level > 0 && read_nspid(w, pid, w.level, own, last) <= w.level) return false;
    if (!g_no_pidfds) {
        fd = static_cast<int>(::syscall(SYS_pidfd_open, own, 0));
        if (fd < 0) {
            if (errno == ENOSYS) {
                g_no_pidfds = true;
            } else {
                // Gone; or no descriptor left, and then unseen.
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) w.partial = true;
                return false;
            }
        }
    }
    Stat st;
    bool ok = read_stat(w, pid, st);
    // The pidfd's process still has the number read before, so it is the
    // one /proc showed as `pid` (a running process keeps its numbers).
    pid_t again = 0;
    if (ok && w.level > 0) ok = read_nspid(w, pid, w.level, again, last) > w.level && again == own;
    struct stat fs {};
    if (ok && fd >= 0) ok = ::fstat(fd, &fs) == 0;
    const unsigned long long ino = fd >= 0 ? static_cast<unsigned long long>(fs.st_ino) : 0;
    if (ok) {
        ok = known != nullptr ? st.start == known->start && ino == known->ino
                              : st.ppid == w.self || (st.ppid == parent.pid && !ended(parent_fd));
    }
    // Without pidfds, /proc's state: a zombie main thread with others still
    // running is a running process.
    ok = ok && (fd >= 0 ? !ended(fd) : (st.state != 'Z' && st.state != 'X') || st.threads > 1);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        return false;
    }
    out = Entry{pid, own, st.threads, st.start, ino};
    return true;
}

// The records of getdents64.
struct Dirent64 {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls `f` with every pid listed in one children file, `name` relative to `dir`.
template <typename F>
void read_children(Walk& w, int dir, const char* name, F& f) {
    const int fd = open_proc(w, dir, name, 0);
    if (fd < 0) return;
    // Read in pieces, a number possibly split between two.
    char buf[512];
    long v = 0;
    bool digits = false;
    for (;;) {
        const ssize_t got = read_some(fd, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                v = v * 10 + (buf[i] - '0');
                digits = true;
            } else if (digits) {
                f(static_cast<pid_t>(v));
                v = 0;
                digits = false;
            }
        }
    }
    if (digits) f(static_cast<pid_t>(v));
    ::close(fd);
}

// Calls `f` with every pid listed in the children files of `e`'s threads;
// a single thread's is read without listing them.
template <typename F>
void for_each_child(Walk& w, const Entry& e, F&& f) {
    char path[64];
    if (e.threads == 1) {
        char* p = put(path, "/proc/");
        p = put_num(p, e.pid);
        p = put(p, "/task/");
        p = put_num(p, e.pid);
        put(p, "/children")[0] = '\0';
        read_children(w, AT_FDCWD, path, f);
        return;
    }
    const int dir = open_proc(w, AT_FDCWD, proc_path(path, e.pid, "task"), O_DIRECTORY);
    if (dir < 0) return;
    alignas(8) char dents[2048];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, dents, sizeof dents);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const Dirent64*>(dents + off);
            off += d->reclen;
            if (d->name[0] < '0' || d->name[0] > '9') continue;
            char children[64];
            char* p = put(children, d->name);
            put(p, "/children")[0] = '\0';
            read_children(w, dir, children, f);
        }
    }
    ::close(dir);
}

// Pushes the children of `parent` (open as `parent_fd`) on `stack` from
// `n` on, each pinned and its pidfd closed again; returns the new height.
// A child with no room comes back to this process when its parent dies, for
// the next round.
int push_children(Walk& w, const Entry& parent, int parent_fd, Entry* stack, int n, int room) {
    const int first = n;
    for_each_child(w, parent, [&](pid_t c) {
        if (n < room) stack[n++].pid = c;
        else w.partial = true;
    });
    int kept = first;
    for (int i = first; i < n && !past(w); ++i) {
        int fd = -1;
        if (pin(w, stack[i].pid, parent, parent_fd, nullptr, stack[kept], fd)) {
            ++kept;
            if (fd >= 0) ::close(fd);
        }
    }
    return kept;
}

// One walk from this process to the leaves, depth first, until its
// deadline. With `kill`, each process is signalled once its children are
// pinned; returns how many were. Without, counts those still running,
// naming the first `cap` in `left`.
int walk(Walk& w, Entry* stack, int room, bool kill, pid_t* left, int cap) {
    const Entry top{w.self, ::getpid(), 1, 0, 0};
    int n = push_children(w, top, -1, stack, 0, room);
    int count = 0;
    while (n > 0 && !past(w)) {
        const Entry known = stack[--n];
        Entry x{};
        int fd = -1;
        if (!pin(w, known.pid, top, -1, &known, x, fd)) continue;  // ended meanwhile
        n = push_children(w, x, fd, stack, n, room);
        if (kill) {
            const long r = fd >= 0 ? ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)
                                   : ::kill(x.own, SIGKILL);
            if (r == 0) ++count;
        } else {
            if (count < cap) left[count] = x.own;
            ++count;
        }
        if (fd >= 0) ::close(fd);
    }
    return count;
}

// Where this process is in /proc: its pid there, and how many namespaces
// above its own /proc's is. False when it is not in /proc at all.
bool locate(Walk& w) {
    char link[32];
    const ssize_t n = ::readlink("/proc/self", link, sizeof link);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) return false;
    long self = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (link[i] < '0' || link[i] > '9') return false;
        self = self * 10 + (link[i] - '0');
    }
    w.self = static_cast<pid_t>(self);
    pid_t first = 0;
    pid_t last = 0;
    const int count = read_nspid(w, w.self, 0, first, last);
    // A kernel without NSpid has one namespace in view.
    if (count == 0) return w.self == ::getpid();
    if (first != w.self || last != ::getpid()) return false;
    w.level = count - 1;
    return true;
}

}  // namespace

namespace detail {

bool walk_up_to(pid_t pid, pid_t root, pid_t self, bool (*parent_of)(void* ctx, pid_t pid, pid_t& ppid),
                void* ctx) noexcept {
    pid_t child = -1;
    // A chain is as long as there are processes at most.
    for (int steps = 0; pid > 1 && pid != self && steps < 1 << 22; ++steps) {
        pid_t ppid = 0;
        if (!parent_of(ctx, pid, ppid)) {
            // Ended since its child was read: the child has a new parent by
            // now, unless it is gone too.
            if (child < 0 || !parent_of(ctx, child, ppid) || ppid == pid) return false;
            pid = child;
        }
        if (ppid == root) return true;
        child = pid;
        pid = ppid;
    }
    return false;
}

}  // namespace detail

bool descends_from(pid_t pid, pid_t root) noexcept {
    Walk w;
    if (root <= 0 || !locate(w) || w.level != 0) return false;
    auto parent_of = [](void* ctx, pid_t p, pid_t& ppid) {
        Stat st;
        if (!read_stat(*static_cast<Walk*>(ctx), p, st)) return false;
        ppid = st.ppid;
        return true;
    };
    return detail::walk_up_to(pid, root, w.self, parent_of, &w);
}

namespace {

void pause_us(long us) {
    timespec t{us / 1000000L, (us % 1000000L) * 1000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Reaps what has ended, counting it in `reaped`, until `deadline`; false
// once no child is left.
bool reap(Watched& watched, int& reaped, long deadline) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, WNOHANG | __WALL);
        if (r > 0) {
            ++reaped;
            if (r == watched.pid && !watched.reaped) {
                watched.reaped = true;
                watched.status = status;
            }
            if (deadline != LONG_MAX && now_ms() >= deadline) return true;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        return !(r < 0 && errno == ECHILD);
    }
}

// This process's own child, the program: its pid stays its own until it is
// reaped here. Killed, and given until `deadline` to end and be reaped.
void stop_own_child(Watched& watched, long deadline) {
    if (watched.pid <= 0 || watched.reaped) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, watched.pid, 0));
    ::kill(watched.pid, SIGKILL);
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        const long wait = deadline - now_ms();
        if (wait > 0) {
            while (::poll(&p, 1, static_cast<int>(wait)) < 0 && errno == EINTR) {
            }
        }
        ::close(fd);
    }
    int reaped = 0;
    reap(watched, reaped, deadline);
}

}  // namespace

bool reap_ended_children(Watched& watched) noexcept {
    int reaped = 0;
    return reap(watched, reaped, LONG_MAX);
}

int stop_descendants(int idle_ms, int limit_ms, Watched& watched, pid_t* left, int cap) noexcept {
    const long began = now_ms();
    long last_reaped = began;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    Walk w;
    if (!locate(w)) {
        // No number read in this /proc names a process of this namespace.
        stop_own_child(watched, began + (idle_ms < limit_ms ? idle_ms : limit_ms));
        return kTreeUnseen;
    }
    constexpr int kRoom = 1 << 16;
    Entry fallback[128];
    Entry* stack = fallback;
    int room = static_cast<int>(sizeof fallback / sizeof fallback[0]);
    void* mapped = ::mmap(nullptr, kRoom * sizeof(Entry), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped != MAP_FAILED) {
        stack = static_cast<Entry*>(mapped);
        room = kRoom;
    }
    int still = 0;
    int idle = 0;
    for (;;) {
        int reaped = 0;
        if (!reap(watched, reaped, began + limit_ms)) break;
        // A tree that still shrinks is still going (a large one on a busy
        // machine); what is left once it stops shrinking could not be stopped.
        const long now = now_ms();
        if (reaped > 0) last_reaped = now;
        if (now - last_reaped >= idle_ms || now - began >= limit_ms) {
            w.deadline = now + limit_ms / 10;
            w.partial = false;
            still = walk(w, stack, room, false, left, cap);
            if (w.partial) still = kTreeUnseen;
            break;
        }
        // A killed process ends within a fraction of a millisecond, unless
        // it cannot: wait a little longer each round nothing came back.
        idle = reaped > 0 ? 0 : idle + 1;
        if (idle > 1) pause_us(100L << (idle < 9 ? idle - 2 : 7));
        w.deadline = began + limit_ms;
        walk(w, stack, room, true, nullptr, 0);
    }
    if (mapped != MAP_FAILED) ::munmap(mapped, kRoom * sizeof(Entry));
    return still;
}

void require_stop_descriptors(int held) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max == RLIM_INFINITY) return;
    const rlim_t need = static_cast<rlim_t>(3 + held + kStopDescriptors);
    if (files.rlim_max >= need) return;
    throw CliError::general("Cannot run the program: stopping it takes " + std::to_string(need) +
                            " open files, and the limit (ulimit -n) is " + std::to_string(files.rlim_max) + ".");
}

}  // namespace qvl::platform
