/*
 * Counts this thread's heap allocations and makes chosen ones fail, then reports how a step run in
 * a forked child ends under that. The malloc, calloc and realloc wrappers and ICU's hooks all ask
 * refuse_this, which works on thread-local counters that a RefusedAllocations object sets when
 * built and disarms when destroyed. run_refused_in_child arms them around the step alone; the
 * child's text, its allocation count and its exit status travel back separately. From a count
 * taken with nothing refused, sampled_points chooses the allocation numbers worth trying.
 */
#include "refused_allocations.hpp"

#include <cerrno>

#include <sys/wait.h>
#include <unicode/uclean.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "error/error.hpp"
#include "error/memory_end.hpp"
#include "platform/files.hpp"

extern "C" void* __real_malloc(std::size_t n);
extern "C" void* __real_calloc(std::size_t count, std::size_t n);
extern "C" void* __real_realloc(void* p, std::size_t n);

namespace {

// There is one set of counters per thread, so a second RefusedAllocations on the same thread
// restarts the first one's counts, and the end of either disarms both.
thread_local bool armed = false;
thread_local bool icu_alone = false;  // only ICU's allocations are counted
thread_local long before_refusing = 0;
thread_local long left_to_refuse = 0;
thread_local long refused_so_far = 0;
thread_local long seen_so_far = 0;

// Whether this allocation is one to refuse.
bool refuse_this(bool icus = false) {
    // Allocations left out here are not counted either, so with icu_alone set, `seen` and `after`
    // speak of ICU's allocations only.
    if (!armed || (icu_alone && !icus)) return false;
    ++seen_so_far;
    // With after 2 and count 1, the first two allocations pass, the third is refused and the later
    // ones pass again, still counted.
    if (before_refusing > 0) {
        --before_refusing;
        return false;
    }
    if (left_to_refuse == 0) return false;
    // A negative count is never lowered, so it never reaches the zero that stops the refusing.
    if (left_to_refuse > 0) --left_to_refuse;
    ++refused_so_far;
    return true;
}

}  // namespace

extern "C" void* __wrap_malloc(std::size_t n) { return refuse_this() ? nullptr : __real_malloc(n); }
extern "C" void* __wrap_calloc(std::size_t count, std::size_t n) {
    return refuse_this() ? nullptr : __real_calloc(count, n);
}
extern "C" void* __wrap_realloc(void* p, std::size_t n) { return refuse_this() ? nullptr : __real_realloc(p, n); }

namespace {

// ICU allocates with the C library's functions from its own shared library,
// out of the wrapping's reach; it is given these, counted as the wrapped ones.
void* icu_malloc(const void*, std::size_t n) { return refuse_this(true) ? nullptr : __real_malloc(n); }
void* icu_realloc(const void*, void* p, std::size_t n) { return refuse_this(true) ? nullptr : __real_realloc(p, n); }
void icu_free(const void*, void* p) { std::free(p); }

// Set during static initialization, because ICU wants its memory functions in place before its
// other functions are used.
const bool g_icu_counted = [] {
    UErrorCode err = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, icu_malloc, icu_realloc, icu_free, &err);
    return U_SUCCESS(err);
}();

}  // namespace

namespace qvl::test {

bool icu_allocations_counted() noexcept { return g_icu_counted; }

RefusedAllocations::RefusedAllocations(long after, long count, Counted counted) noexcept {
    icu_alone = counted == Counted::IcusAlone;
    before_refusing = after;
    left_to_refuse = count;
    refused_so_far = 0;
    seen_so_far = 0;
    armed = true;
}

RefusedAllocations::~RefusedAllocations() { armed = false; }

long RefusedAllocations::refused() const noexcept { return refused_so_far; }

long RefusedAllocations::seen() const noexcept { return seen_so_far; }

ChildRun run_refused_in_child(long k, long count, const std::function<void()>& step) {
    int fds[2], counted[2];
    // The allocation count has a pipe of its own, so it can't mix with what the step prints.
    if (::pipe(fds) != 0 || ::pipe(counted) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::close(counted[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        prepare_memory_end(false);
        // The reserve's ordinary part spent: only the unwinding is served.
        while (platform::from_reserve(4096) != nullptr) {
        }
        // The exception outlives the block below, so it is reported once refusals are off and
        // building the message can allocate.
        std::exception_ptr ended;
        long refused = 0;
        {
            RefusedAllocations refuse(k, count);
            try {
                step();
            } catch (...) {
                ended = std::current_exception();
            }
            refused = refuse.refused();
            const long seen = refuse.seen();
            (void)!::write(counted[1], &seen, sizeof seen);
        }
        try {
            if (ended) std::rethrow_exception(ended);
        } catch (const CliError& e) {
            // One already reported (its JSON document printed) is not told again, as in qvl.
            if (!e.reported) (void)platform::write_line(STDERR_FILENO, "error: " + e.message);
        } catch (const std::bad_alloc&) {
            (void)platform::write_line(STDERR_FILENO, "error: Out of memory");
        } catch (...) {
            (void)platform::write_line(STDERR_FILENO, "error: another exception");
        }
        ::_exit(refused == 0 ? 0 : 3);
    }
    ::close(fds[1]);
    ::close(counted[1]);
    ChildRun run;
    char buf[4096];
    // The output is drained before waitpid, as a child blocked on a full pipe would never exit.
    // The read returns 0 only when no write end is left open, hence the parent closing its own
    // first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) run.said.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    long seen = 0;
    // A child that died inside the step wrote no count; the read then returns 0 and `seen` stays
    // 0.
    while (::read(counted[0], &seen, sizeof seen) < 0 && errno == EINTR) {
    }
    ::close(counted[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit 0: nothing was refused; 3: the step ended with refusals; 1: qvl's end for want of memory.
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // A crash counts as a refusal too, so a sweep goes on to the next k instead of stopping there.
    run.refused_any = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    run.ended_for_want_of_memory = WIFEXITED(status) && WEXITSTATUS(status) == 1;
    if (!run.refused_any) run.allocations = seen;
    return run;
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kRunSlowdown = 3;
#else
constexpr long kRunSlowdown = 1;
#endif

// `points` of [from, to) (fewer in a sanitised build), one stride apart from
// an offset within the first.
void spread(std::vector<long>& ks, long from, long to, long points, unsigned long seed) {
    if (points <= 0 || to <= from) return;
    points = std::max(1L, points / kRunSlowdown);
    // Rounded up, so no more than `points` come out. For [1, 101), 10 points and seed 23, the
    // stride is 10 and the offset 3: 4, 14, up to 94.
    const long stride = (to - from + points - 1) / points;
    for (long k = from + static_cast<long>(seed % static_cast<unsigned long>(stride)); k < to; k += stride)
        if (ks.empty() || k > ks.back()) ks.push_back(k);
}

}  // namespace

bool whole_sweep() { return std::getenv("QVL_MEMORY_SWEEP") != nullptr; }

unsigned long sweep_seed() {
    if (const char* v = std::getenv("QVL_SWEEP_SEED")) return std::strtoul(v, nullptr, 10);
    return 0;  // the same points on every run: another seed is asked for, never drawn
}

std::vector<long> sampled_points(long total, const SweepSample& sample, unsigned long seed) {
    std::vector<long> ks{0};
    // A step shorter than the tail is all tail: tail_from is 0 and the first spread adds nothing.
    const long tail_from = std::max(0L, total - sample.tail);
    spread(ks, 1, tail_from, sample.points, seed);
    spread(ks, tail_from, total, sample.tail_points, seed);
    std::printf("[ sample   ] %zu of %ld allocations, then each from %ld (QVL_SWEEP_SEED=%lu)\n", ks.size(), total,
                ks.back(), seed);
    return ks;
}

}  // namespace qvl::test
