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
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
// from the k-th on (`count` -1) or the k-th alone (`count` 1; 0 refuses none
// and counts them). What cannot unwind ends as it would in qvl, and the
// test process goes on.
struct ChildRun {
    std::string said;  // stdout and stderr, then "error: {message}" of what ended the step
    int signal = 0;    // the signal that ended the child: a crash
    bool ended_for_want_of_memory = false;  // through std::terminate, as qvl ends
    bool refused_any = false;
    long allocations = -1;  // how many the step asked for, when it ran through
};
ChildRun run_refused_in_child(long k, long count, const std::function<void()>& step);

// Which k a sweep takes, unless QVL_MEMORY_SWEEP asks for each one
// (scripts/memory_sweep.sh): a sample chosen for time, whatever the step's
// count, as a step of thousands of allocations with a service call in each
// run would take minutes. The first allocation, `points` spread over the
// step's count and `tail_points` over its last `tail` allocations (where the
// answer of the step's last call is read and the outcome told), then each
// one from the last point on. The figures are for the default build; a
// sanitised one, several times slower a run, takes a third of them. Each
// stride starts at an offset from QVL_SWEEP_SEED (0 unless set), which the
// sample prints and each failure names: another seed reaches other
// allocations, and a failure repeats.
struct SweepSample {
    long points = 0;  // 0: every k
    long tail = 0;
    long tail_points = 0;
};

// The k of `sample` for a step of `total` allocations, in order, scaled for
// the build; printed.
std::vector<long> sampled_points(long total, const SweepSample& sample, unsigned long seed);
unsigned long sweep_seed();
bool whole_sweep();

// The sweep of run_refused_in_child over k until a run refuses nothing;
// `prepare()` before each run and `judge(k, run)` after it, in the test
// process.
template <class Prepare, class Judge>
void sweep_refusals_in_child(long count, Prepare prepare, const std::function<void()>& step, Judge judge,
                             const SweepSample& sample = {}) {
    std::vector<long> ks;
    std::optional<testing::ScopedTrace> trace;
    if (sample.points > 0 && !whole_sweep()) {
        const unsigned long seed = sweep_seed();
        prepare();
        const ChildRun whole = run_refused_in_child(0, 0, step);
        if (whole.allocations < 0) {
            ADD_FAILURE() << "the step ends badly with nothing refused: " << whole.said;
            return;
        }
        ks = sampled_points(whole.allocations, sample, seed);
        trace.emplace(__FILE__, __LINE__, "QVL_SWEEP_SEED=" + std::to_string(seed) + " repeats this sample");
    }
    for (long i = 0, k = 0;; ++i) {
        k = i < static_cast<long>(ks.size()) ? ks[static_cast<std::size_t>(i)] : i == 0 ? 0 : k + 1;
        prepare();
        const ChildRun run = run_refused_in_child(k, count, step);
        judge(k, run);
        if (!run.refused_any) return;
    }
}

}  // namespace qvl::test
