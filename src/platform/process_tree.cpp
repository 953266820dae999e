#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qvl::platform {

namespace {

// A process found and pinned, not yet signalled: its pidfd, or -1 where the
// kernel has no pidfds (then its pid, checked just before).
struct Entry {
    pid_t pid;
    int fd;
    int threads;  // 1 spares the listing of its threads
};

bool g_no_pidfds = false;

long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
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

// The state, parent and thread count of `pid` from /proc/<pid>/stat; false
// when gone.
bool read_stat(pid_t pid, char& state, pid_t& ppid, int& threads) {
    char path[64];
    const int fd = ::open(proc_path(path, pid, "stat"), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    // "pid (comm) S ppid ...": the name may hold anything, so its last ")".
    ssize_t i = n - 1;
    while (i >= 0 && buf[i] != ')') --i;
    if (i < 0 || i + 4 >= n) return false;
    state = buf[i + 2];
    // The fields after the state: ppid is the first, num_threads the 17th.
    long fields[17] = {};
    int k = 0;
    bool negative = false;
    for (i += 4; i < n && k < 17; ++i) {
        if (buf[i] == ' ') {
            fields[k] = negative ? -fields[k] : fields[k];
            negative = false;
            ++k;
        } else if (buf[i] == '-') {
            negative = true;
        } else if (buf[i] >= '0' && buf[i] <= '9') {
            fields[k] = fields[k] * 10 + (buf[i] - '0');
        }
    }
    ppid = static_cast<pid_t>(fields[0]);
    threads = k == 17 ? static_cast<int>(fields[16]) : 0;
    return true;
}

// A pidfd turns readable once its process has ended.
bool ended(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void close_entry(const Entry& e) {
    if (e.fd >= 0) ::close(e.fd);
}

// Pins `pid`, listed as a child of `parent`: a pidfd first, then its parent
// read and both found still running, so the pidfd is the listed process.
// Its parent is `parent` or, once that ended, this process: whatever lies
// below this subreaper belongs to the tree.
bool pin(pid_t pid, const Entry& parent, pid_t self, Entry& out) {
    int fd = -1;
    if (!g_no_pidfds) {
        fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0 && errno == ENOSYS) g_no_pidfds = true;
        // Gone, or no descriptor left: a later round finds it under this process.
        if (fd < 0 && !g_no_pidfds) return false;
    }
    pid_t ppid = 0;
    char state = 0;
    int threads = 0;
    const bool ok = read_stat(pid, state, ppid, threads) && state != 'Z' && state != 'X' &&
                    (ppid == self || (ppid == parent.pid && !ended(parent.fd))) && !ended(fd);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    out = Entry{pid, fd, threads};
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
void read_children(int dir, const char* name, F& f) {
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Read in pieces, a number possibly split between two.
    char buf[512];
    long v = 0;
    bool digits = false;
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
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
void for_each_child(const Entry& e, F&& f) {
    char path[64];
    if (e.threads == 1) {
        char* p = put(path, "/proc/");
        p = put_num(p, e.pid);
        p = put(p, "/task/");
        p = put_num(p, e.pid);
        put(p, "/children")[0] = '\0';
        read_children(AT_FDCWD, path, f);
        return;
    }
    const int dir = ::open(proc_path(path, e.pid, "task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
            read_children(dir, children, f);
        }
    }
    ::close(dir);
}

// One walk from this process to the leaves, depth first. With `kill`, each
// process is signalled once its children are pinned; returns how many were.
// Without, counts those still running, naming the first `cap` in `left`.
int walk(Entry* stack, int room, bool kill, pid_t* left, int cap) {
    const pid_t self = ::getpid();
    int n = 0;
    int count = 0;
    const Entry top{self, -1, 1};
    auto add = [&](pid_t child, const Entry& parent) {
        // A full stack: the child comes back to this process when its
        // parent dies, for the next round.
        if (n < room && pin(child, parent, self, stack[n])) ++n;
    };
    for_each_child(top, [&](pid_t c) { add(c, top); });
    while (n > 0) {
        const Entry x = stack[--n];
        for_each_child(x, [&](pid_t c) { add(c, x); });
        if (kill) {
            const long r = x.fd >= 0 ? ::syscall(SYS_pidfd_send_signal, x.fd, SIGKILL, nullptr, 0)
                                     : ::kill(x.pid, SIGKILL);
            if (r == 0) ++count;
        } else if (!ended(x.fd)) {
            if (count < cap) left[count] = x.pid;
            ++count;
        }
        close_entry(x);
    }
    return count;
}

void pause_us(long us) {
    timespec t{us / 1000000L, (us % 1000000L) * 1000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

namespace {

// Reaps what has ended, counting it in `reaped`; false once no child is left.
bool reap(Watched& watched, int& reaped) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, WNOHANG | __WALL);
        if (r > 0) {
            ++reaped;
            if (r == watched.pid && !watched.reaped) {
                watched.reaped = true;
                watched.status = status;
            }
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        return !(r < 0 && errno == ECHILD);
    }
}

}  // namespace

bool reap_ended_children(Watched& watched) noexcept {
    int reaped = 0;
    return reap(watched, reaped);
}

int stop_descendants(int idle_ms, int limit_ms, Watched& watched, pid_t* left, int cap) noexcept {
    const long began = now_ms();
    long last_reaped = began;
    // Every process pinned at once may need a descriptor.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    constexpr int kRoom = 1 << 16;
    Entry fallback[256];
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
        if (!reap(watched, reaped)) break;
        // A tree that still shrinks is still going (a large one on a busy
        // machine); what is left once it stops shrinking could not be stopped.
        const long now = now_ms();
        if (reaped > 0) last_reaped = now;
        if (now - last_reaped >= idle_ms || now - began >= limit_ms) {
            still = walk(stack, room, false, left, cap);
            break;
        }
        // A killed process ends within a fraction of a millisecond, unless
        // it cannot: wait a little longer each round nothing came back.
        idle = reaped > 0 ? 0 : idle + 1;
        if (idle > 1) pause_us(100L << (idle < 9 ? idle - 2 : 7));
        walk(stack, room, true, nullptr, 0);
    }
    if (mapped != MAP_FAILED) ::munmap(mapped, kRoom * sizeof(Entry));
    return still;
}

}  // namespace qvl::platform
