/* A stand-in for the machine's processor count, for tests: LD_PRELOAD'ed,
 * with EMULATED_CPUS=N in the environment, a process sees N processors
 * through every call that libraries and programs ask for the count
 * (sched_getaffinity, get_nprocs, sysconf). Without the variable it asks
 * the system. The name is not QVL_*, which qvl keeps from the programs it
 * runs and the tests from qvl. Built for the tests only; never installed
 * or linked into qvl. glibc's own internal reads (malloc's arena limit)
 * are not reached. A sanitised qvl needs ASAN_OPTIONS=verify_asan_link_order=0
 * beside it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

/* The count asked for, or 0 when none is (or it is not a count). */
static int emulated(void) {
    const char* text = getenv("EMULATED_CPUS");
    if (!text || !*text) return 0;
    char* end;
    long n = strtol(text, &end, 10);
    return *end == '\0' && n > 0 && n <= CPU_SETSIZE ? (int)n : 0;
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
    int n = emulated();
    if (n == 0) {
        int (*real)(pid_t, size_t, cpu_set_t*) = (int (*)(pid_t, size_t, cpu_set_t*))dlsym(RTLD_NEXT, __func__);
        return real(pid, size, set);
    }
    /* As the kernel: a set too small for the processors is EINVAL, so the caller asks with a larger one. */
    if (size * CHAR_BIT < (size_t)n) {
        errno = EINVAL;
        return -1;
    }
    memset(set, 0, size);
    for (int cpu = 0; cpu < n; ++cpu) CPU_SET_S(cpu, size, set);
    return 0;
}

int get_nprocs(void) {
    int n = emulated();
    if (n) return n;
    int (*real)(void) = (int (*)(void))dlsym(RTLD_NEXT, __func__);
    return real();
}

int get_nprocs_conf(void) {
    int n = emulated();
    if (n) return n;
    int (*real)(void) = (int (*)(void))dlsym(RTLD_NEXT, __func__);
    return real();
}

long sysconf(int name) {
    int n = emulated();
    if (n && (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF)) return n;
    long (*real)(int) = (long (*)(int))dlsym(RTLD_NEXT, __func__);
    return real(name);
}
