// Timing pieces shared by the benchmarks that measure against a bound or a
// reference in the same run.
#pragma once

#include <algorithm>
#include <cstddef>

namespace bench_timing {

// CPU time of this thread: on a shared machine wall time also counts the
// time the thread waited for a core.
double thread_seconds();

// The best of `repeats` runs of f, in seconds of thread time.
template <typename F>
double best_seconds(int repeats, F&& f) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = thread_seconds();
        f();
        best = std::min(best, thread_seconds() - t0);
    }
    return best;
}

// Sum of `count` floats with full-width loads into four independent register
// sums, so that only the memory sets the pace (sums kept in an array went
// through the stack on every load and tripled the time).
float read_stream(const float* data, size_t count);

}  // namespace bench_timing
