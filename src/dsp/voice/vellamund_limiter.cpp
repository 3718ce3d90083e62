#include "dsp/voice/vellamund_limiter.h"

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_simd.h"

#if VLM_HAVE_SIMD_VARIANTS
#include <immintrin.h>
#endif

namespace {
constexpr float release_ms = 10.0f;
// A non-finite peak drives the gain to practically zero until it releases.
constexpr float non_finite_peak = 9e20f;
// threshold / p * p may round one step above the threshold; aiming a hair
// lower keeps the output at or below it.
constexpr float rounding_margin = 1.000001f;

std::atomic<int> vector_width_limit{0};

// Sixteen lanes where the processor has AVX-512 and no narrower limit is set.
bool pick_wide_kernels() {
#if VLM_HAVE_SIMD_VARIANTS
    const int limit = vector_width_limit.load(std::memory_order_relaxed);
    __builtin_cpu_init();
    return (limit == 0 || limit >= 16) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
#else
    return false;
#endif
}
}  // namespace

vellamund_limiter::vellamund_limiter(float threshold_db, float attack_ms, int sample_rate_hz, int channel_count,
                                     int frame_count)
    : sample_rate(sample_rate_hz),
      channels(channel_count),
      frames(frame_count),
      attack_coefficient(std::pow(0.01f, 1000.0f / (attack_ms * float(sample_rate_hz)))),
      release_coefficient(std::pow(0.01f, 1000.0f / (release_ms * float(sample_rate_hz)))),
      threshold(dsp_db_to_gain(threshold_db)),
      look_ahead(std::max(int(attack_ms / 1000.0f * float(sample_rate_hz)), 0)),
      attack_time(attack_ms),
      release_time(release_ms),
      wide_kernels(pick_wide_kernels()) {
    envelope = threshold;
    for (int k = 0; k < 4; ++k) {
        attack_powers[k] = float(std::pow(double(attack_coefficient), k + 1));
        release_powers[k] = float(std::pow(double(release_coefficient), k + 1));
    }
    const int span = frames + look_ahead;
    // The envelope's runs read and write up to a run's reach past the block.
    const int padded = frames + run_reach;
    // An exhausted heap part-way leaves nothing behind.
    delay_line_0 = delay_line_1 = gain = held = peak_history = window_max = floors = nullptr;
    run_levels = powers = nullptr;
    try {
        delay_line_0 = dsp_malloc_float(span);
        delay_line_1 = dsp_malloc_float(span);
        gain = dsp_malloc_float(padded);
        held = dsp_malloc_float(padded);
        peak_history = dsp_malloc_float(span);
        window_max = dsp_malloc_float(span);
        floors = dsp_malloc_float(padded);
        run_levels = dsp_malloc_float(2 * (padded + 1));
        powers = dsp_malloc_float(2 * (run_reach + 1));
    } catch (...) {
        for (float* p : {delay_line_0, delay_line_1, gain, held, peak_history, window_max, floors, run_levels, powers})
            dsp_free(p);
        throw;
    }
    dsp_zero(delay_line_0, span);
    dsp_zero(delay_line_1, span);
    dsp_zero(gain, padded);
    // Past the block the held peaks and floors are the threshold's: no run
    // reads anything there that it keeps.
    dsp_set(held, threshold, padded);
    dsp_zero(window_max, span);
    dsp_set(floors, threshold, padded);
    dsp_set(run_levels, threshold, 2 * (padded + 1));
    for (int k = 0; k <= run_reach; ++k) {
        powers[k] = float(std::pow(double(attack_coefficient), k));
        powers[run_reach + 1 + k] = float(std::pow(double(release_coefficient), k));
    }
    // The delay lines start silent: their peaks are the threshold's floor.
    dsp_set(peak_history, threshold, span);
}

vellamund_limiter::~vellamund_limiter() {
    dsp_free(delay_line_0);
    dsp_free(delay_line_1);
    dsp_free(gain);
    dsp_free(held);
    dsp_free(peak_history);
    dsp_free(window_max);
    dsp_free(floors);
    dsp_free(run_levels);
    dsp_free(powers);
}

void vellamund_limiter::set_channels(int channel_count) { channels = channel_count; }

void vellamund_limiter::limit_vector_width(int floats) { vector_width_limit.store(floats, std::memory_order_relaxed); }

namespace {
// Four lanes: one register of the baseline instruction set, so that the
// comparisons and selects stay vector operations there too (wider vectors
// split into it fall back to one lane at a time).
using f32x4 = vlm_f32x4;
using i32x4 = vlm_i32x4;

// W lanes of floats and of ints, loaded and stored at any float position
// (the attributes would be lost on a type passed as a template argument).
template <int W>
struct lanes {
    typedef float f __attribute__((vector_size(4 * W), aligned(4), may_alias));
    typedef int i __attribute__((vector_size(4 * W), aligned(4), may_alias));
};

// The peaks and the window maxima are exact, so every width gives the same
// ones. Selects of vectors wider than the instruction set's registers fall
// back to one lane at a time, so each width is compiled only for a processor
// that holds it in one register: sixteen lanes for AVX-512, four for the
// baseline (see vellamund_limiter::limit_vector_width).

// Peak of each frame into history (see take_peaks); returns whether any lies
// above the floor. right is null for one channel. W frames at a time: a
// sample minus itself is 0 only when it is finite, so a NaN or infinity in
// either channel makes the frame non-finite (a NaN on the left must not hide
// behind the right's value).
template <int W>
__attribute__((always_inline)) inline bool frame_peaks(const float* left, const float* right, float* history,
                                                       float floor, int n) {
    using F = typename lanes<W>::f;
    using I = typename lanes<W>::i;
    const I magnitude_bits = I{} + 0x7fffffff;
    const F floor_w = F{} + floor;
    const F non_finite_w = F{} + non_finite_peak;
    I loud_w = I{};
    int i = 0;
    for (; i + W <= n; i += W) {
        const F l = (F)(*reinterpret_cast<const I*>(left + i) & magnitude_bits);
        F a = l;
        F both = l - l;
        if (right != nullptr) {
            const F r = (F)(*reinterpret_cast<const I*>(right + i) & magnitude_bits);
            a = l > r ? l : r;
            both += r - r;
        }
        a = both == 0.0f ? a : non_finite_w;
        a = a < floor_w ? floor_w : a;
        loud_w |= a > floor_w;
        *reinterpret_cast<F*>(history + i) = a;
    }
    int loud = 0;
    for (int k = 0; k < W; ++k) loud |= loud_w[k];
    for (; i < n; ++i) {
        const float l = std::fabs(left[i]);
        float a = l;
        float both = l - l;
        if (right != nullptr) {
            const float r = std::fabs(right[i]);
            a = l > r ? l : r;
            both += r - r;
        }
        a = both == 0.0f ? a : non_finite_peak;
        a = a < floor ? floor : a;
        loud |= a > floor;
        history[i] = a;
    }
    return loud != 0;
}

// Largest of width consecutive peaks p from each of n positions into
// windows, by doubling: scratch[i] becomes the maximum of the w peaks from i
// on for w = 2, 4, 8, ... up to the largest power of two within the window;
// two such spans, one from each end, cover a window. Each pass reads ahead of
// what it writes, so it can work in place (scratch: span floats, may be p).
//
// Also each sample's floor into floors: the peak of the sample leaving the
// delay line with it, raised a hair when it is above the ceiling (the attack
// reaches 99 % of a step within the look-ahead; the rest is taken off the
// leaving sample), else the ceiling.
template <int W>
__attribute__((always_inline)) inline void window_maxima(const float* p, float* scratch, float* windows, int span,
                                                         int width, int n, float ceiling, float* floors) {
    using F = typename lanes<W>::f;
    const F ceiling_w = F{} + ceiling;
    int k = 0;
    for (; k + W <= n; k += W) {
        const F l = *reinterpret_cast<const F*>(p + k);
        *reinterpret_cast<F*>(floors + k) = l > ceiling_w ? l * rounding_margin : ceiling_w;
    }
    for (; k < n; ++k) floors[k] = p[k] > ceiling ? p[k] * rounding_margin : ceiling;
    const float* from = p;
    int w = 1;
    for (; 2 * w <= width; w *= 2) {
        const int count = span - 2 * w + 1;  // the spans of 2w that fit
        int j = 0;
        for (; j + W <= count; j += W) {
            const F a = *reinterpret_cast<const F*>(from + j);
            const F b = *reinterpret_cast<const F*>(from + j + w);
            *reinterpret_cast<F*>(scratch + j) = a > b ? a : b;
        }
        for (; j < count; ++j) scratch[j] = std::max(from[j], from[j + w]);
        from = scratch;
    }
    const int shift = width - w;
    int j = 0;
    for (; j + W <= n; j += W) {
        const F a = *reinterpret_cast<const F*>(from + j);
        const F b = *reinterpret_cast<const F*>(from + j + shift);
        *reinterpret_cast<F*>(windows + j) = a > b ? a : b;
    }
    for (; j < n; ++j) windows[j] = std::max(from[j], from[j + shift]);
}

VLM_TARGET_AVX512 bool frame_peaks_wide(const float* left, const float* right, float* history, float floor, int n) {
    return frame_peaks<16>(left, right, history, floor, n);
}
bool frame_peaks_narrow(const float* left, const float* right, float* history, float floor, int n) {
    return frame_peaks<4>(left, right, history, floor, n);
}
VLM_TARGET_AVX512 void window_maxima_wide(const float* p, float* scratch, float* windows, int span, int width, int n,
                                          float ceiling, float* floors) {
    window_maxima<16>(p, scratch, windows, span, width, n, ceiling, floors);
}
void window_maxima_narrow(const float* p, float* scratch, float* windows, int span, int width, int n, float ceiling,
                          float* floors) {
    window_maxima<4>(p, scratch, windows, span, width, n, ceiling, floors);
}

// y[i] = ceiling / envelope[i] x x[i - lag] for i in [lag, n), taken from the
// top down so that x may equal y: each group is loaded whole before it is
// stored, and every group below it reads only further down. The gain is
// rounded before the product, as ever.
template <int W>
__attribute__((always_inline)) inline void scale_delayed(const float* x, float* y, const float* envelope, float ceiling,
                                                         int lag, int n) {
    using F = typename lanes<W>::f;
    int i = n;
    for (; i - W >= lag; i -= W) {
        const F g = ceiling / *reinterpret_cast<const F*>(envelope + i - W);
        const F v = *reinterpret_cast<const F*>(x + i - W - lag);
        *reinterpret_cast<F*>(y + i - W) = g * v;
    }
    while (i > lag) {
        --i;
        y[i] = (ceiling / envelope[i]) * x[i - lag];
    }
}

VLM_TARGET_AVX512 void scale_delayed_wide(const float* x, float* y, const float* envelope, float ceiling, int lag,
                                          int n) {
    scale_delayed<16>(x, y, envelope, ceiling, lag, n);
}
void scale_delayed_narrow(const float* x, float* y, const float* envelope, float ceiling, int lag, int n) {
    scale_delayed<4>(x, y, envelope, ceiling, lag, n);
}

#if VLM_HAVE_SIMD_VARIANTS
// The envelope over the block, sixteen lanes at a time, as runs: while every
// sample takes the same branch (attack or release) and no floor binds, the
// envelope from the run's start s (entered at E) is a closed form,
//   e_j = T_j + c^(j-s+1) (E - T_(s-1)),
// where T is the recursion with that coefficient started at the threshold
// at the block's start: T_j = T_(j-1) + (1 - c) (h_j - T_(j-1)). T for both
// coefficients is a first-order recursion over the held peaks alone, so it
// is formed for the whole block up front with prefix sums, and only the
// runs' starts are serial: each step evaluates 64 samples of a run at once,
// checks which branch each sample would take from the sample before it and
// whether its floor binds, and the run ends before the first sample that
// takes the other branch (or with the one whose floor binds, at its floor).
//
// Which branch a sample takes decides nothing near a tie: both lines meet
// at e = h, and away from it the branch taken is the larger of the two
// (attack for e < h, release for e > h, as the attack coefficient is the
// smaller), so the closed form stays within rounding of the sample by
// sample recursion.
//
// held, floors, out: n + 64 floats (only the first n of out are meaningful);
// t_attack, t_release: n + 64 floats from index -1 (both [-1] hold the
// ceiling); attack_powers, release_powers: c^0 .. c^64.
VLM_TARGET_AVX512 float envelope_runs_wide(const float* held, const float* floors, float* out, float* t_attack,
                                           float* t_release, const float* attack_powers, const float* release_powers,
                                           float ceiling, float envelope, int n) {
    const __m512 zero = _mm512_setzero_ps();
    const __m512 ceiling_w = _mm512_set1_ps(ceiling);
    const __m512i last = _mm512_set1_epi32(15);
    {
        const float a = attack_powers[1], r = release_powers[1];
        const __m512 a1 = _mm512_set1_ps(a), r1 = _mm512_set1_ps(r);
        const __m512 a2 = _mm512_set1_ps(attack_powers[2]), r2 = _mm512_set1_ps(release_powers[2]);
        const __m512 a4 = _mm512_set1_ps(attack_powers[4]), r4 = _mm512_set1_ps(release_powers[4]);
        const __m512 a8 = _mm512_set1_ps(attack_powers[8]), r8 = _mm512_set1_ps(release_powers[8]);
        const __m512 a16 = _mm512_loadu_ps(attack_powers + 1), r16 = _mm512_loadu_ps(release_powers + 1);
        const __m512 a_in = _mm512_set1_ps(1.0f - a), r_in = _mm512_set1_ps(1.0f - r);
        // Offsets from the ceiling, so that a block that holds at the
        // ceiling keeps T exactly at it.
        __m512 carry_a = zero, carry_r = zero;
        for (int j = 0; j < n; j += 16) {
            const __m512 x = _mm512_sub_ps(_mm512_loadu_ps(held + j), ceiling_w);
            __m512 ya = _mm512_mul_ps(x, a_in), yr = _mm512_mul_ps(x, r_in);
// Lane j of the result is lane j - k of v, 0 below k.
#define VLM_SHIFT_UP(v, k) \
    _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(0xffff, _mm512_castps_si512(v), _mm512_setzero_si512(), 16 - (k)))
            ya = _mm512_fmadd_ps(a1, VLM_SHIFT_UP(ya, 1), ya);
            yr = _mm512_fmadd_ps(r1, VLM_SHIFT_UP(yr, 1), yr);
            ya = _mm512_fmadd_ps(a2, VLM_SHIFT_UP(ya, 2), ya);
            yr = _mm512_fmadd_ps(r2, VLM_SHIFT_UP(yr, 2), yr);
            ya = _mm512_fmadd_ps(a4, VLM_SHIFT_UP(ya, 4), ya);
            yr = _mm512_fmadd_ps(r4, VLM_SHIFT_UP(yr, 4), yr);
            ya = _mm512_fmadd_ps(a8, VLM_SHIFT_UP(ya, 8), ya);
            yr = _mm512_fmadd_ps(r8, VLM_SHIFT_UP(yr, 8), yr);
#undef VLM_SHIFT_UP
            ya = _mm512_fmadd_ps(a16, carry_a, ya);
            yr = _mm512_fmadd_ps(r16, carry_r, yr);
            _mm512_storeu_ps(t_attack + j, _mm512_add_ps(ya, ceiling_w));
            _mm512_storeu_ps(t_release + j, _mm512_add_ps(yr, ceiling_w));
            carry_a = _mm512_maskz_permutexvar_ps(0xffff, last, ya);
            carry_r = _mm512_maskz_permutexvar_ps(0xffff, last, yr);
        }
    }
    __m512 pa[4], pr[4];
    for (int q = 0; q < 4; ++q) {
        pa[q] = _mm512_loadu_ps(attack_powers + 1 + 16 * q);
        pr[q] = _mm512_loadu_ps(release_powers + 1 + 16 * q);
    }
    float e = envelope;
    int s = 0;
    while (s < n) {
        // The first sample's branch is exact; the others are checked.
        const bool attack = held[s] > e;
        const __m512 d_a = _mm512_set1_ps(e - t_attack[s - 1]);
        const __m512 d_r = _mm512_set1_ps(e - t_release[s - 1]);
        const __mmask16 take_attack = attack ? 0xffff : 0;
        __m512 before = _mm512_set1_ps(e);
        uint64_t other_branch = 0, floored = 0;
        for (int q = 0; q < 4; ++q) {
            const int j = s + 16 * q;
            const __m512 va = _mm512_fmadd_ps(pa[q], d_a, _mm512_loadu_ps(t_attack + j));
            const __m512 vr = _mm512_fmadd_ps(pr[q], d_r, _mm512_loadu_ps(t_release + j));
            const __m512 v = _mm512_mask_blend_ps(take_attack, vr, va);
            const __m512 f = _mm512_loadu_ps(floors + j);
            const __m512 h = _mm512_loadu_ps(held + j);
            // Each sample's envelope before it: lane 15 of the last group, then v.
            const __m512 previous = _mm512_castsi512_ps(
                _mm512_maskz_alignr_epi32(0xffff, _mm512_castps_si512(v), _mm512_castps_si512(before), 15));
            const __mmask16 rises = _mm512_cmp_ps_mask(h, previous, _CMP_GT_OQ);
            other_branch |= uint64_t(uint16_t(rises ^ take_attack)) << (16 * q);
            floored |= uint64_t(_mm512_cmp_ps_mask(f, v, _CMP_GT_OQ)) << (16 * q);
            _mm512_storeu_ps(out + j, _mm512_maskz_max_ps(0xffff, v, f));
            before = v;
        }
        other_branch &= ~uint64_t(1);
        const int left = n - s;
        if (left < 64) other_branch |= ~uint64_t(0) << left;
        const uint64_t ends = other_branch | floored;
        const int at = ends == 0 ? 64 : __builtin_ctzll(ends);
        // A sample whose floor binds (on its right branch) ends its run
        // with it; one on the other branch starts the next run.
        const int count = at + int(at < 64 && ((floored & ~other_branch) >> at & 1));
        s += count;
        e = out[s - 1];
    }
    return e;
}
#endif

}  // namespace

namespace {
// One sample of the envelope: towards the held peak h with the attack or the
// release coefficient, then floored so that the sample now leaving the delay
// line does not pass the ceiling.
inline float envelope_step(float e, float h, float leaving, float attack, float release, float ceiling) {
    // A branch, not a select: attack and release mostly last several
    // samples, and a select would put the comparison on the path from one
    // sample's envelope to the next.
    if (h > e)
        e = h + attack * (e - h);
    else
        e = h + release * (e - h);
    // The attack reaches 99 % of a step within the look-ahead; the rest is
    // taken off the sample now leaving the delay line. (The envelope is
    // always positive, so a floor of 0 leaves it alone.)
    return std::max(e, leaving > ceiling ? leaving * rounding_margin : 0.0f);
}

// Bit k set when lane k is true.
inline int lane_mask(i32x4 m) {
#if VLM_HAVE_SIMD_VARIANTS
    return _mm_movemask_ps(reinterpret_cast<__m128>(m));
#else
    return (m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8);
#endif
}

// Four samples of the envelope, all with the coefficient c whose powers
// c..c^4 are given. With d = e - h, each sample gives
// d_j = c (d_(j-1) + h_(j-1) - h_j), so
//   e_j = h_j + R_j + c^(j+1) (e - h_0),  R_j = sum over m = 1..j of c^(j-m+1) (h_(m-1) - h_m),
// and R_j does not depend on the envelope. Written as
//   e_j = (h_j + R_j - c^(j+1) h_0) + c^(j+1) e,
// the bracket is ready before the envelope is, so one group's envelope waits
// on the last one's for one product and one sum (not a difference too), at
// the price of a rounding step or two near a held peak; the arrival test at
// the block's end settles those.
//
// The samples are right up to the first one that would take the other
// branch, and up to and including one where the floor binds (or rounding
// would take the envelope below the ceiling): returns how many (at least
// one), with e the last of them; out gets all four.
template <bool attack>
inline int follow_four(float& e, const float* held, const float* floors, float* out, const float* powers) {
    const f32x4 zero{};
    const f32x4 h = VLM_LOAD4(held);
    const f32x4 c = f32x4{} + powers[0];
    const f32x4 c2 = f32x4{} + powers[1];
    f32x4 r = c * (__builtin_shufflevector(h, h, 0, 0, 1, 2) - h);
    r += c * __builtin_shufflevector(r, zero, 4, 0, 1, 2);
    r += c2 * __builtin_shufflevector(r, zero, 4, 4, 0, 1);
    const f32x4 base = h + r;
    const f32x4 pw = VLM_LOAD4(powers);
    const f32x4 env = (base - pw * h[0]) + pw * e;

    // Each sample's branch compares its held peak with the envelope before
    // it; the first one's is right by the caller's choice, so its lane of
    // the comparison (with itself) is overruled.
    const f32x4 before = __builtin_shufflevector(env, env, 0, 0, 1, 2);
    const i32x4 steps = (attack ? h >= before : h <= before) | i32x4{-1, 0, 0, 0};
    const f32x4 floor = VLM_LOAD4(floors);
    const i32x4 above = env >= floor;
    const int right_so_far = lane_mask(steps & above);
    if (right_so_far == 15) {
        VLM_STORE4(out, env);
        e = env[3];
        return 4;
    }
    VLM_STORE4(out, above ? env : floor);
    // A sample that took its branch but sits below its floor is right once
    // raised to it; the one after it starts again from there.
    const int right = __builtin_ctz(unsigned(~right_so_far));
    const int count = (lane_mask(steps) >> right) & 1 ? right + 1 : right;
    e = out[count - 1];
    return count;
}
}  // namespace

bool vellamund_limiter::take_peaks(const float* in) {
    float* const history = peak_history + look_ahead;
    const float* right = channels == 2 ? in + frames : nullptr;
    return wide_kernels ? frame_peaks_wide(in, right, history, threshold, frames)
                        : frame_peaks_narrow(in, right, history, threshold, frames);
}

void vellamund_limiter::process(const float* in, float* out) {
    const bool stereo = channels == 2;
    int loud = take_peaks(in) ? 1 : 0;

    // At rest (the envelope settled on the threshold, nothing above it in the
    // delay lines) a block that stays below it leaves the state as it is and
    // every gain at exactly 1: skip the per-sample recursion, with the same
    // result.
    for (int i = 0; i < look_ahead; ++i) loud |= peak_history[i] > threshold;
    const bool at_rest = envelope == threshold && loud == 0;
    if (!at_rest) follow_envelope();

    const float* envelopes = at_rest ? nullptr : gain;
    delay_channel(in, out, delay_line_0, envelopes);
    if (stereo) delay_channel(in + frames, out + frames, delay_line_1, envelopes);
}

void vellamund_limiter::delay_channel(const float* x, float* y, float* line, const float* envelopes) const {
    const int n = frames;
    const int lag = look_ahead;
    if (n < lag) {
        // The block fits behind the delay line's samples: play its front.
        dsp_copy(x, line + lag, n);
        if (envelopes) {
            for (int i = 0; i < n; ++i) y[i] = (threshold / envelopes[i]) * line[i];
        } else {
            dsp_copy(line, y, n);
        }
        dsp_move(line + n, line, lag);
        return;
    }
    // The block's own samples play from where they are, shifted by L; only
    // its last L wait in the line. Kept aside first, as y may be x.
    dsp_copy(x + n - lag, line + lag, lag);
    if (envelopes) {
        if (wide_kernels)
            scale_delayed_wide(x, y, envelopes, threshold, lag, n);
        else
            scale_delayed_narrow(x, y, envelopes, threshold, lag, n);
        for (int i = 0; i < lag; ++i) y[i] = (threshold / envelopes[i]) * line[i];
    } else {
        dsp_move(x, y + lag, n - lag);
        dsp_copy(line, y, lag);
    }
    dsp_copy(line + lag, line, lag);
}

void vellamund_limiter::follow_envelope() {
    // peak_history[L + i] is sample i's peak; sample i leaves the delay line
    // with peak_history[i]. The window for sample i is [i, L + i]: every
    // sample still waiting in the delay line, so a peak is held until it has
    // been played, however many smaller or equal peaks follow it.
    //
    // Locals: the vector stores may alias any float, members included.
    const int n = frames;
    const float* const p = peak_history;
    float* const windows = held;
    float* const envelopes = gain;
    if (wide_kernels)
        window_maxima_wide(p, window_max, windows, n + look_ahead, look_ahead + 1, n, threshold, floors);
    else
        window_maxima_narrow(p, window_max, windows, n + look_ahead, look_ahead + 1, n, threshold, floors);

    const float ceiling = threshold;
    float e = envelope;
    int i = 0;
    const float attack = attack_coefficient;
    const float release = release_coefficient;
#if VLM_HAVE_SIMD_VARIANTS
    if (wide_kernels) {
        const int padded = n + run_reach;
        e = envelope_runs_wide(windows, floors, envelopes, run_levels + 1, run_levels + padded + 2, powers,
                               powers + run_reach + 1, ceiling, e, n);
        i = n;
    }
#endif
    float attack4[4], release4[4];
    std::copy_n(attack_powers, 4, attack4);
    std::copy_n(release_powers, 4, release4);
    while (i + 4 <= n) {
        // The first sample's branch is exact; follow_four checks the rest.
        i += windows[i] > e ? follow_four<true>(e, windows + i, floors + i, envelopes + i, attack4)
                            : follow_four<false>(e, windows + i, floors + i, envelopes + i, release4);
    }
    for (; i < n; ++i) {
        e = envelope_step(e, windows[i], p[i], attack, release, ceiling);
        envelopes[i] = e;
    }
    // In floats the recursion stalls a few dozen steps short of a steady held
    // peak, once a step is below half a float step: the gain would stay a
    // hair under 1 for good after any loud passage, and the at-rest shortcut
    // never come back. Where the next step would not move the envelope it
    // has arrived.
    const float h = windows[n - 1];
    if (h + (h > e ? attack : release) * (e - h) == e) e = h;
    envelope = e;
    // The envelope never falls below the threshold, so the gain
    // (threshold / envelope, taken as the samples leave) stays <= 1.
    dsp_move(peak_history + frames, peak_history, look_ahead);
}
