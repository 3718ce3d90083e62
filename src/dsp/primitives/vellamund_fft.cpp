#include "dsp/primitives/vellamund_fft.h"

#include <fftw3.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>

std::mutex& vellamund_fft_planner_mutex() {
    static std::mutex mutex;
    // FFTW is also asked to serialise its planner itself, which covers FFTW
    // users that plan under a lock of their own.
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
    return mutex;
}

namespace {

// Estimated plans: for the engine's sizes they run as fast as measured ones
// (see the benchmarks), take microseconds instead of hundreds of
// milliseconds to make, and give the same results in every run.
constexpr unsigned plan_flags = FFTW_ESTIMATE;

fftwf_complex* as_fftw(dsp_complex* p) { return reinterpret_cast<fftwf_complex*>(p); }
fftwf_complex* as_fftw(const dsp_complex* p) {
    // Out-of-place complex transforms leave their input intact.
    return reinterpret_cast<fftwf_complex*>(const_cast<dsp_complex*>(p));
}

// A plan made on 64-byte aligned arrays may run on other arrays only with the
// same SIMD alignment.
bool fftw_aligned(const void* p) { return fftwf_alignment_of(reinterpret_cast<float*>(const_cast<void*>(p))) == 0; }

bool disjoint(const dsp_complex* a, const dsp_complex* b, int n) { return a + n <= b || b + n <= a; }

int power_of_two_at_or_below(int n) {
    int p = 1;
    while (n > 1 && p <= n / 2) p <<= 1;
    return p;
}

int clamp_count(int count, int n) { return count < 0 ? 0 : (count > n ? n : count); }

// The plans of one size, made once per process and shared by every object of
// that size: estimated plans depend only on the size, the direction, the
// arrays' SIMD alignment and whether a transform works in place, all of which
// are the same for every object (64-byte aligned, out of place), so a shared
// plan computes exactly what the object's own would. Making four plans per
// object was most of the cost of building a participant's chains. Kept for the
// life of the process: the engine uses a handful of sizes.
struct shared_plans {
    int n = 0;
    void* forward = nullptr;
    void* inverse = nullptr;
    void* real_forward = nullptr;
    void* real_inverse = nullptr;
};

// Power-of-two sizes up to 2^30: one slot per order.
constexpr int plan_slots = 31;

int order_of(int n) {
    int order = 0;
    while ((1 << order) < n) ++order;
    return order;
}

// Made on the first object's arrays of that size; throws std::bad_alloc when
// FFTW cannot make a plan (nothing is then kept).
const shared_plans& plans_for(int n, float* time, dsp_complex* half, float* real_out, dsp_complex* in,
                              dsp_complex* out) {
    static shared_plans table[plan_slots];
    std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
    shared_plans& plans = table[order_of(n)];
    if (plans.n == n) return plans;
    shared_plans made;
    made.n = n;
    made.forward = fftwf_plan_dft_1d(n, as_fftw(in), as_fftw(out), FFTW_FORWARD, plan_flags);
    made.inverse = fftwf_plan_dft_1d(n, as_fftw(in), as_fftw(out), FFTW_BACKWARD, plan_flags);
    made.real_forward = fftwf_plan_dft_r2c_1d(n, time, as_fftw(half), plan_flags);
    made.real_inverse = fftwf_plan_dft_c2r_1d(n, as_fftw(half), real_out, plan_flags);
    if (!made.forward || !made.inverse || !made.real_forward || !made.real_inverse) {
        for (void* plan : {made.forward, made.inverse, made.real_forward, made.real_inverse}) {
            if (plan) fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
        }
        throw std::bad_alloc();
    }
    plans = made;
    return plans;
}

}  // namespace

vellamund_fft::vellamund_fft(int n, bool real) : n_(power_of_two_at_or_below(n)), real_(real) {
    const int half = n_ / 2 + 1;
    // An exhausted heap (std::bad_alloc, or a plan that could not be made)
    // leaves nothing behind.
    try {
        input_scratch = dsp_malloc_float(n_);
        real_output = dsp_malloc_float(n_ + 2);
        half_spectrum = dsp_malloc_complex(half);
        complex_scratch = dsp_malloc_complex(n_);
        work_in = dsp_malloc_complex(n_);
        work_out = dsp_malloc_complex(n_);
        const shared_plans& plans = plans_for(n_, input_scratch, half_spectrum, real_output, work_in, work_out);
        forward_plan = plans.forward;
        inverse_plan = plans.inverse;
        real_forward_plan = plans.real_forward;
        real_inverse_plan = plans.real_inverse;
        if (!forward_plan || !inverse_plan || !real_forward_plan || !real_inverse_plan) throw std::bad_alloc();
    } catch (...) {
        release();
        throw;
    }
    // Start from silence.
    dsp_zero(input_scratch, n_);
    dsp_zero(real_output, n_ + 2);
    dsp_zero_complex(half_spectrum, half);
    dsp_zero_complex(complex_scratch, n_);
    dsp_zero_complex(work_in, n_);
    dsp_zero_complex(work_out, n_);
}

vellamund_fft::~vellamund_fft() { release(); }

void vellamund_fft::release() {
    // The plans are shared and stay.
    dsp_free(input_scratch);
    dsp_free(real_output);
    dsp_free(half_spectrum);
    dsp_free(complex_scratch);
    dsp_free(work_in);
    dsp_free(work_out);
}

void vellamund_fft::expand_half_spectrum(dsp_complex* dst) const {
    const int half = n_ / 2;
    std::memcpy(dst, half_spectrum, sizeof(dsp_complex) * static_cast<size_t>(half + 1));
    // Bin n-m is the conjugate of bin m: flip the sign bit of the imaginary
    // half of each 8-byte element, which vectorises as a reversed copy.
    uint64_t* __restrict d = reinterpret_cast<uint64_t*>(dst);
    const uint64_t* __restrict h = reinterpret_cast<const uint64_t*>(half_spectrum);
    const uint64_t sign = uint64_t{1} << 63;  // imaginary part is the high word
    for (int m = 1; m < half; ++m) d[n_ - m] = h[m] ^ sign;
}

void vellamund_fft::forward_real_to_complex(const float* src, int count, dsp_complex* dst, int /*n*/) {
    // Transforming real input through the complex transform and through the
    // real one give the same spectrum; the real transform does half the work.
    forward_real(src, count, dst, n_);
}

void vellamund_fft::forward_real(const float* src, int count, dsp_complex* dst, int /*n*/) {
    count = clamp_count(count, n_);
    if (count > 0 && src != input_scratch) std::memmove(input_scratch, src, sizeof(float) * count);
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(real_forward_plan), input_scratch, as_fftw(half_spectrum));
    expand_half_spectrum(dst);
}

void vellamund_fft::forward_complex(const dsp_complex* src, int /*count*/, dsp_complex* dst) {
    const fftwf_plan plan = static_cast<fftwf_plan>(forward_plan);
    if (fftw_aligned(src) && fftw_aligned(dst) && disjoint(src, dst, n_)) {
        fftwf_execute_dft(plan, as_fftw(src), as_fftw(dst));
        return;
    }
    std::memcpy(work_in, src, sizeof(dsp_complex) * static_cast<size_t>(n_));
    fftwf_execute_dft(plan, as_fftw(work_in), as_fftw(work_out));
    std::memcpy(dst, work_out, sizeof(dsp_complex) * static_cast<size_t>(n_));
}

void vellamund_fft::inverse_to_real_scratch(const dsp_complex* src) {
    // The real part of the inverse of X is the inverse of X's Hermitian part
    // H[m] = (X[m] + conj X[n-m]) / 2, which the real inverse transform
    // computes from bins 0..n/2 at half the cost of the complex one.
    const int half = n_ / 2;
    float* __restrict h = &half_spectrum[0].re;
    const float* __restrict x = &src[0].re;
    const float* __restrict mirror = &src[n_].re;  // mirror[-2m] is bin n - m
    h[0] = x[0];
    h[1] = 0.0f;
    for (int m = 1; m < half; ++m) {
        h[2 * m] = 0.5f * (x[2 * m] + mirror[-2 * m]);
        h[2 * m + 1] = 0.5f * (x[2 * m + 1] - mirror[-2 * m + 1]);
    }
    if (half > 0) {
        h[2 * half] = x[2 * half];
        h[2 * half + 1] = 0.0f;
    }
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(real_inverse_plan), as_fftw(half_spectrum), real_output);
}

void vellamund_fft::inverse_overlap_add(const dsp_complex* src, float* acc, int count) {
    count = clamp_count(count, n_);
    if (n_ == 1) {
        if (count > 0) acc[0] += src[0].re;
        return;
    }
    inverse_to_real_scratch(src);
    const float scale = 1.0f / static_cast<float>(n_);
    const float* __restrict r = real_output;
    for (int i = 0; i < count; ++i) acc[i] += r[i] * scale;
}

void vellamund_fft::inverse_real(const dsp_complex* src, float* dst, int count) {
    count = clamp_count(count, n_);
    if (n_ == 1) {
        if (count > 0) dst[0] = src[0].re;
        return;
    }
    inverse_to_real_scratch(src);
    const float scale = 1.0f / static_cast<float>(n_);
    const float* __restrict r = real_output;
    for (int i = 0; i < count; ++i) dst[i] = r[i] * scale;
}

void vellamund_fft::inverse_accumulate_complex(const dsp_complex* src, dsp_complex* dst, int count) {
    count = clamp_count(count, n_);
    const fftwf_plan plan = static_cast<fftwf_plan>(inverse_plan);
    if (fftw_aligned(src)) {
        fftwf_execute_dft(plan, as_fftw(src), as_fftw(complex_scratch));
    } else {
        std::memcpy(work_in, src, sizeof(dsp_complex) * static_cast<size_t>(n_));
        fftwf_execute_dft(plan, as_fftw(work_in), as_fftw(complex_scratch));
    }
    const float scale = 1.0f / static_cast<float>(n_);
    for (int i = 0; i < count; ++i) {
        dst[i].re += complex_scratch[i].re * scale;
        dst[i].im += complex_scratch[i].im * scale;
    }
}

void vellamund_fft::clear_input_scratch() { dsp_zero(input_scratch, n_); }

void vellamund_fft::empty_method(const float*, int, dsp_complex*, int) {}
