#pragma once
// Allocations refused on purpose: the test binary is linked with malloc,
// calloc and realloc wrapped (every allocation of the program's code and of
// operator new goes through them; not a shared library's own, but ICU's,
// which is given allocation functions of the binary), so a test can make
// the system refuse memory at a chosen point.
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "platform/memory_reserve.hpp"

namespace qvl::test {

// Whether ICU took the binary's allocation functions.
bool icu_allocations_counted() noexcept;

// While one lives, this thread's allocations are counted (or ICU's alone);
// from the `after`-th on (0: the next one) `count` of them are refused (-1:
// all).
class RefusedAllocations {
public:
    enum class Counted { All, IcusAlone };
    explicit RefusedAllocations(long after, long count = -1, Counted counted = Counted::All) noexcept;
    ~RefusedAllocations();
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;

    // How many were refused so far, and how many were asked for.
    long refused() const noexcept;
    long seen() const noexcept;
};

// One run of `step` in a child process set up as qvl is (a std::bad_alloc
// that reaches std::terminate ends it naming memory, exit 1), with the
// ordinary part of the memory reserve spent first and allocations refused
// from the k-th on (`count` -1) or the k-th alone (`count` 1): what cannot
// unwind ends as it would in qvl, and the test process goes on.
struct ChildRun {
    std::string said;  // stdout and stderr, then "error: {message}" of what ended the step
    int signal = 0;    // the signal that ended the child: a crash
    bool ended_for_want_of_memory = false;  // through std::terminate, as qvl ends
    bool refused_any = false;
};
ChildRun run_refused_in_child(long k, long count, const std::function<void()>& step);

// The sweep of run_refused_in_child over k = 0, 1, ... until a run refuses
// nothing; `prepare()` before each run and `judge(k, run)` after it, in the
// test process. A step of thousands of allocations with a service call in
// each run takes k in steps of `stride`, but the last `tail` (where the
// answer of the step's last call is read and the outcome told) each, unless
// QVL_MEMORY_SWEEP asks for the whole sweep (scripts/memory_sweep.sh).
template <class Prepare, class Judge>
void sweep_refusals_in_child(long count, Prepare prepare, const std::function<void()>& step, Judge judge,
                             long stride = 1, long tail = 0) {
    long dense_from = 0;
    if (stride > 1 && std::getenv("QVL_MEMORY_SWEEP") == nullptr) {
        // The step's allocations, found by halving: the first k that refuses none.
        long low = 0, high = 1;
        for (;; high *= 2) {
            prepare();
            if (!run_refused_in_child(high, 1, step).refused_any) break;
            low = high;
        }
        while (high - low > 1) {
            const long mid = low + (high - low) / 2;
            prepare();
            (run_refused_in_child(mid, 1, step).refused_any ? low : high) = mid;
        }
        dense_from = high > tail ? high - tail : 0;
    }
    for (long k = 0;; k += k < dense_from ? stride : 1) {
        prepare();
        const ChildRun run = run_refused_in_child(k, count, step);
        judge(k, run);
        if (!run.refused_any) return;
    }
}

}  // namespace qvl::test
