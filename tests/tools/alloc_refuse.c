// A test-only LD_PRELOAD library that refuses chosen allocations, for the
// sweep of tests/e2e/alloc_sweep.py (never linked into qvl, never installed).
//
//   ALLOC_REFUSE=from:N   every allocation from the Nth on returns NULL (ENOMEM)
//   ALLOC_REFUSE=once:N   the Nth allocation alone does
//   ALLOC_COUNT_FILE=PATH PATH holds four little-endian uint64s, kept current at
//                         every allocation (so also after _exit or a signal):
//                         the allocations counted so far, how many were refused,
//                         the host names looked up (getaddrinfo), which shows
//                         that the system resolver ran, and the count when the
//                         first look-up began (where a sweep samples densely);
//                         then a fifth: the count when the first thread's
//                         creation began (pthread_create)
//   ALLOC_REFUSE_TRACE=PATH  the stack of the first refused allocation goes there
//   ALLOC_REFUSE_THREAD=NAME only the allocations of threads named NAME (as
//                         pthread_setname_np names them) are counted and refused
//
// Counted are malloc, calloc, realloc (of a size above 0), reallocarray,
// posix_memalign, aligned_alloc, memalign, valloc and pvalloc: all that glibc,
// libstdc++'s operator new, OpenSSL and libcurl allocate through. The count
// starts in this library's constructor, which the loader runs after those of
// the libraries qvl links (this one depends on libc alone) and before qvl's own
// static constructors: the loader's and the libraries' set-up are never counted
// or refused, so N means the same allocation from run to run of a
// single-threaded start. A forked child (run's keeper) goes on refusing by the
// same rule but no longer writes the count. The constructor removes LD_PRELOAD
// and these variables from the environment, so programs that qvl starts run
// without it.
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void* __libc_valloc(size_t);
extern void* __libc_pvalloc(size_t);

enum { OFF, FROM, ONCE };

static int counting;    // set once the constructor ran
static int mode = OFF;
static uint64_t target; // N
static uint64_t count;  // allocations counted so far
static volatile uint64_t* shared;  // the count file's mapping; NULL in a forked child
static int trace_fd = -1;
static char thread_name[16];  // ALLOC_REFUSE_THREAD; empty: every thread
static int (*next_getaddrinfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
static int (*next_pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static __thread int in_trace __attribute__((tls_model("initial-exec")));

static void trace(void) {
    void* frames[64];
    in_trace = 1;
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, trace_fd);
    close(trace_fd);
    trace_fd = -1;
    in_trace = 0;
}

// Whether the calling thread is one whose allocations count.
static int counted_thread(void) {
    if (!thread_name[0]) return 1;
    char name[16] = {0};
    return prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && strcmp(name, thread_name) == 0;
}

// Whether this allocation is refused; counts it.
static int refuse(void) {
    if (!counting || in_trace || !counted_thread()) return 0;
    uint64_t n = __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED);
    int no = (mode == FROM && n >= target) || (mode == ONCE && n == target);
    volatile uint64_t* s = shared;
    if (s) {
        // The highest count seen; threads may store out of order.
        uint64_t seen = s[0];
        while (seen < n && !__atomic_compare_exchange_n(&s[0], &seen, n, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
        if (no) __atomic_add_fetch(&s[1], 1, __ATOMIC_RELAXED);
    }
    if (no && n == target && trace_fd >= 0) trace();
    return no;
}

static void forked_child(void) { shared = NULL; }

__attribute__((constructor)) static void start(void) {
    const char* spec = getenv("ALLOC_REFUSE");
    if (spec) {
        if (strncmp(spec, "from:", 5) == 0) mode = FROM;
        else if (strncmp(spec, "once:", 5) == 0) mode = ONCE;
        if (mode != OFF) target = strtoull(spec + 5, NULL, 10);
        if (target == 0) mode = OFF;
    }
    const char* thread = getenv("ALLOC_REFUSE_THREAD");
    if (thread) strncpy(thread_name, thread, sizeof thread_name - 1);
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (path) {
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, 40) == 0) {
            void* m = mmap(NULL, 40, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) shared = m;
        }
        if (fd >= 0) close(fd);
        pthread_atfork(NULL, NULL, forked_child);
    }
    const char* trace_path = getenv("ALLOC_REFUSE_TRACE");
    if (trace_path && mode != OFF) {
        trace_fd = open(trace_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // backtrace() loads the unwinder on its first call: not inside a refusal.
        void* frame[1];
        backtrace(frame, 1);
    }
    // Found before counting starts: dlsym may allocate.
    next_getaddrinfo = dlsym(RTLD_NEXT, "getaddrinfo");
    next_pthread_create = dlsym(RTLD_NEXT, "pthread_create");
    unsetenv("LD_PRELOAD");
    unsetenv("ALLOC_REFUSE");
    unsetenv("ALLOC_COUNT_FILE");
    unsetenv("ALLOC_REFUSE_TRACE");
    unsetenv("ALLOC_REFUSE_THREAD");
    counting = 1;
}

void* malloc(size_t n) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(n);
}

void* calloc(size_t a, size_t b) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(a, b);
}

void* realloc(void* p, size_t n) {
    // realloc(p, 0) frees.
    if ((n > 0 || p == NULL) && refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(p, n);
}

void* reallocarray(void* p, size_t a, size_t b) {
    size_t n;
    if (__builtin_mul_overflow(a, b, &n)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(p, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
    if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0 || align == 0) return EINVAL;
    if (refuse()) return ENOMEM;
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* aligned_alloc(size_t align, size_t n) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(align, n);
}

void* memalign(size_t align, size_t n) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(align, n);
}

void* valloc(size_t n) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_valloc(n);
}

void* pvalloc(size_t n) {
    if (refuse()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_pvalloc(n);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    volatile uint64_t* s = shared;
    if (s && counting && __atomic_add_fetch(&s[2], 1, __ATOMIC_RELAXED) == 1)
        __atomic_store_n(&s[3], __atomic_load_n(&count, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    if (!next_getaddrinfo) {
        errno = ENOSYS;
        return EAI_SYSTEM;
    }
    return next_getaddrinfo(node, service, hints, res);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
    static int begun;
    volatile uint64_t* s = shared;
    if (s && counting && __atomic_exchange_n(&begun, 1, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&s[4], __atomic_load_n(&count, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    if (!next_pthread_create) return EAGAIN;
    return next_pthread_create(thread, attr, run, arg);
}
