// FFT sizes the engine uses, through the FFT object and, for reference, FFTW
// called directly on the same data.
#include "dsp/primitives/vellamund_fft.h"
#include "dsp/primitives/vellamund_half_spectrum_fft.h"

#include "bench_timing.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

void fill(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = std::sin(0.37f * i) + 0.1f * std::cos(1.3f * i);
}

// One transform per iteration, so the time column is the time per transform.
void report(benchmark::State& state, int n) { state.SetItemsProcessed(state.iterations() * n); }

void BM_fft_forward_real(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vellamund_fft fft(n, true);
    float* x = dsp_malloc_float(n);
    dsp_complex* spec = dsp_malloc_complex(n);
    fill(x, n);
    for (auto _ : state) {
        fft.forward_real(x, n, spec, n);
        benchmark::DoNotOptimize(spec);
        benchmark::ClobberMemory();
    }
    report(state, n);
    dsp_free(x);
    dsp_free(spec);
}
BENCHMARK(BM_fft_forward_real)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

void BM_fft_forward_real_to_complex_half_block(benchmark::State& state) {
    // The renderer's shape: n/2 new samples, zero padded to n.
    const int n = static_cast<int>(state.range(0));
    vellamund_fft fft(n, false);
    float* x = dsp_malloc_float(n);
    dsp_complex* spec = dsp_malloc_complex(n);
    fill(x, n);
    for (auto _ : state) {
        fft.forward_real_to_complex(x, n / 2, spec, n);
        benchmark::DoNotOptimize(spec);
        benchmark::ClobberMemory();
    }
    report(state, n);
    dsp_free(x);
    dsp_free(spec);
}
BENCHMARK(BM_fft_forward_real_to_complex_half_block)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

void BM_fft_forward_complex(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vellamund_fft fft(n, false);
    dsp_complex* x = dsp_malloc_complex(n);
    dsp_complex* spec = dsp_malloc_complex(n);
    fill(&x[0].re, 2 * n);
    for (auto _ : state) {
        fft.forward_complex(x, n, spec);
        benchmark::DoNotOptimize(spec);
        benchmark::ClobberMemory();
    }
    report(state, n);
    dsp_free(x);
    dsp_free(spec);
}
BENCHMARK(BM_fft_forward_complex)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

void BM_fft_inverse_overlap_add(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vellamund_fft fft(n, false);
    dsp_complex* spec = dsp_malloc_complex(n);
    float* acc = dsp_malloc_float(n);
    fill(&spec[0].re, 2 * n);
    dsp_zero(acc, n);
    for (auto _ : state) {
        fft.inverse_overlap_add(spec, acc, n);
        benchmark::DoNotOptimize(acc);
        benchmark::ClobberMemory();
    }
    report(state, n);
    dsp_free(spec);
    dsp_free(acc);
}
BENCHMARK(BM_fft_inverse_overlap_add)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

// FFTW alone: the real transform into its n/2+1-bin half spectrum, planned
// with the flags given. The object's planner lock is not needed here because
// benchmarks run on one thread.
void direct_fftw_real(benchmark::State& state, unsigned flags) {
    const int n = static_cast<int>(state.range(0));
    float* x = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, x, out, flags);
    fill(x, n);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    report(state, n);
    fftwf_destroy_plan(plan);
    fftwf_free(x);
    fftwf_free(out);
}
void BM_fftw_direct_real_measure(benchmark::State& state) { direct_fftw_real(state, FFTW_MEASURE); }
void BM_fftw_direct_real_estimate(benchmark::State& state) { direct_fftw_real(state, FFTW_ESTIMATE); }
BENCHMARK(BM_fftw_direct_real_measure)->Arg(1024);
BENCHMARK(BM_fftw_direct_real_estimate)->Arg(1024);

using bench_timing::thread_seconds;

// The renderer's transforms (packed half spectra, planned without
// measuring) in turns with FFTW's own real transforms planned by
// measurement, on the same data in the same run. "forward_ratio" and
// "inverse_ratio" are FFTW's measured time over ours (1 or more: at least as
// fast; our inverse includes the renderer's overlap-add); the time column is
// 64 forward and 64 inverse transforms of each.
void BM_half_spectrum_against_measured_fftw(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    float* x = fftwf_alloc_real(n);
    float* y = fftwf_alloc_real(n);
    float* packed = fftwf_alloc_real(n);
    fftwf_complex* bins = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan forward, inverse;
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        forward = fftwf_plan_dft_r2c_1d(n, x, bins, FFTW_MEASURE);
        inverse = fftwf_plan_dft_c2r_1d(n, bins, y, FFTW_MEASURE);
    }
    vellamund_half_spectrum_fft fft(n);
    fill(x, n);
    constexpr int calls = 64;
    double ours_forward = 0, ours_inverse = 0, theirs_forward = 0, theirs_inverse = 0;
    for (auto _ : state) {
        double t0 = thread_seconds();
        for (int k = 0; k < calls; ++k) fft.forward_padded(x, packed);
        double t1 = thread_seconds();
        for (int k = 0; k < calls; ++k) fft.inverse_add(packed, y);
        double t2 = thread_seconds();
        ours_forward += t1 - t0;
        ours_inverse += t2 - t1;
        benchmark::DoNotOptimize(y);
        t0 = thread_seconds();
        for (int k = 0; k < calls; ++k) fftwf_execute(forward);
        t1 = thread_seconds();
        for (int k = 0; k < calls; ++k) fftwf_execute_dft_c2r(inverse, bins, y);
        t2 = thread_seconds();
        theirs_forward += t1 - t0;
        theirs_inverse += t2 - t1;
        benchmark::ClobberMemory();
    }
    state.counters["forward_ratio"] = theirs_forward / std::max(ours_forward, 1e-12);
    state.counters["inverse_ratio"] = theirs_inverse / std::max(ours_inverse, 1e-12);
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    fftwf_free(x);
    fftwf_free(y);
    fftwf_free(packed);
    fftwf_free(bins);
}
BENCHMARK(BM_half_spectrum_against_measured_fftw)->Arg(1024)->Arg(2048);

}  // namespace
