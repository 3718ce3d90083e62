#include "dsp/voice/vellamund_limiter_kernels.h"

#include <cstdint>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "dsp/primitives/vellamund_simd.h"

namespace VLM_KERNEL_NAMESPACE {

namespace {

// A non-finite peak drives the gain to practically zero until it releases.
constexpr float non_finite_peak = 9e20f;
// threshold / p * p may round one step above the threshold; aiming a hair
// lower keeps the output at or below it.
constexpr float rounding_margin = 1.000001f;

// As many lanes as one register of this level holds: selects of wider
// vectors would fall back to one lane at a time.
constexpr int register_lanes = VLM_LEVEL_LANES;

// W lanes of floats and of ints, loaded and stored at any float position.
template <int W>
struct lanes {
    typedef float f __attribute__((vector_size(4 * W), aligned(4), may_alias));
    typedef int i __attribute__((vector_size(4 * W), aligned(4), may_alias));
};

using F = lanes<register_lanes>::f;
using I = lanes<register_lanes>::i;
constexpr int W = register_lanes;

inline float larger(float a, float b) { return a > b ? a : b; }

// A sample minus itself is 0 only when it is finite, so a NaN or infinity in
// either channel makes the frame non-finite (a NaN on the left must not hide
// behind the right's value).
bool frame_peaks(const float* left, const float* right, float* history, float floor, int n) {
    const I magnitude_bits = I{} + 0x7fffffff;
    const F floor_w = F{} + floor;
    const F non_finite_w = F{} + non_finite_peak;
    I loud_w = I{};
    int i = 0;
    for (; i + W <= n; i += W) {
        const I l_bits = *reinterpret_cast<const I*>(left + i) & magnitude_bits;
        const F l = (F)l_bits;
        F a = l;
        F both = l - l;
        if (right != nullptr) {
            const I r_bits = *reinterpret_cast<const I*>(right + i) & magnitude_bits;
            const F r = (F)r_bits;
#if defined(__AVX2__)
            // Magnitudes order as their bits do (a NaN is replaced below):
            // one integer maximum.
            a = (F)(l_bits > r_bits ? l_bits : r_bits);
#else
            // Without an integer maximum the float one is a single step.
            a = l > r ? l : r;
#endif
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
        const float l = __builtin_fabsf(left[i]);
        float a = l;
        float both = l - l;
        if (right != nullptr) {
            const float r = __builtin_fabsf(right[i]);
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

// A magnitude's bits order as its value does and a non-finite one's lie
// above every finite one's, so one integer comparison per sample tells both.
bool all_within(const float* x, float ceiling, int n) {
    const I magnitude_bits = I{} + 0x7fffffff;
    int ceiling_bits;
    __builtin_memcpy(&ceiling_bits, &ceiling, sizeof ceiling_bits);
    const I ceiling_w = I{} + ceiling_bits;
    I over_a = I{}, over_b = I{};
    int i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        over_a |= (*reinterpret_cast<const I*>(x + i) & magnitude_bits) > ceiling_w;
        over_b |= (*reinterpret_cast<const I*>(x + i + W) & magnitude_bits) > ceiling_w;
    }
    const I over_w = over_a | over_b;
    int over = 0;
    for (int k = 0; k < W; ++k) over |= over_w[k];
    for (; i < n; ++i) {
        int b;
        __builtin_memcpy(&b, x + i, sizeof b);
        over |= (b & 0x7fffffff) > ceiling_bits;
    }
    return over == 0;
}

// The largest of width consecutive peaks from each of the first n positions,
// each window read whole: for windows no wider than a register.
template <int width>
void short_window_maxima(const float* p, float* windows, int n) {
    int j = 0;
    for (; j + W <= n; j += W) {
        F m = *reinterpret_cast<const F*>(p + j);
        for (int o = 1; o < width; ++o) {
            const F b = *reinterpret_cast<const F*>(p + j + o);
            m = m > b ? m : b;
        }
        *reinterpret_cast<F*>(windows + j) = m;
    }
    for (; j < n; ++j) {
        float m = p[j];
        for (int o = 1; o < width; ++o) m = larger(m, p[j + o]);
        windows[j] = m;
    }
}

// By doubling: scratch[i] becomes the maximum of the w peaks from i on for
// w = 2, 4, 8, ... up to the largest power of two within the window; two
// such spans, one from each end, cover a window. Each pass reads ahead of
// what it writes, so it can work in place.
void window_maxima(const float* p, float* scratch, float* windows, int span, int width, int n, float ceiling,
                   float* floors) {
    const F ceiling_w = F{} + ceiling;
    int k = 0;
    for (; k + W <= n; k += W) {
        const F l = *reinterpret_cast<const F*>(p + k);
        *reinterpret_cast<F*>(floors + k) = l > ceiling_w ? l * rounding_margin : ceiling_w;
    }
    for (; k < n; ++k) floors[k] = p[k] > ceiling ? p[k] * rounding_margin : ceiling;
#if defined(__AVX512F__)
    if (width <= 16) {
        // A short window in one register width: the largest of its peaks
        // read straight from where they lie, without passes through memory.
        (void)scratch;
        (void)span;
        switch (width) {
#define VLM_WINDOW(w) \
    case w:           \
        return short_window_maxima<w>(p, windows, n);
            VLM_WINDOW(1)
            VLM_WINDOW(2)
            VLM_WINDOW(3)
            VLM_WINDOW(4)
            VLM_WINDOW(5)
            VLM_WINDOW(6)
            VLM_WINDOW(7)
            VLM_WINDOW(8)
            VLM_WINDOW(9)
            VLM_WINDOW(10)
            VLM_WINDOW(11)
            VLM_WINDOW(12)
            VLM_WINDOW(13)
            VLM_WINDOW(14)
            VLM_WINDOW(15)
            VLM_WINDOW(16)
#undef VLM_WINDOW
        }
    }
#endif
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
        for (; j < count; ++j) scratch[j] = larger(from[j], from[j + w]);
        from = scratch;
    }
    const int shift = width - w;
    int j = 0;
    for (; j + W <= n; j += W) {
        const F a = *reinterpret_cast<const F*>(from + j);
        const F b = *reinterpret_cast<const F*>(from + j + shift);
        *reinterpret_cast<F*>(windows + j) = a > b ? a : b;
    }
    for (; j < n; ++j) windows[j] = larger(from[j], from[j + shift]);
}

#if defined(__AVX512F__)
// Lanes of cur moved up by k, the top k of prev below them.
template <int k>
inline __m512 shifted_in(__m512 cur, __m512 prev) {
    if constexpr (k == 0) {
        (void)prev;
        return cur;
    } else {
        return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(cur), _mm512_castps_si512(prev), 16 - k));
    }
}

// The largest of spans of peaks ending at each lane by doubling: span 1,
// 2, 4, 8 (as far as the window needs), then two spans overlapping to the
// window's width. Each level keeps its register of the sixteen samples
// before, from which its lanes take the samples before their own.
template <int width>
struct window_levels {
    static constexpr int top = width >= 16 ? 16 : width >= 8 ? 8 : width >= 4 ? 4 : width >= 2 ? 2 : 1;
    __m512 p1, p2, p4, p8;
    explicit window_levels(__m512 before) : p1(before), p2(before), p4(before), p8(before) {}
    // Spans of k to spans of 2k; `prev` keeps this level's last register.
    template <int k>
    __attribute__((always_inline)) static inline void doubled(__m512& d, __m512& prev) {
        const __m512 wider = _mm512_max_ps(d, shifted_in<k>(d, prev));
        prev = d;
        d = wider;
    }
    __attribute__((always_inline)) inline __m512 next(__m512 p) {
        __m512 d = p;
        if constexpr (top >= 2) doubled<1>(d, p1);
        if constexpr (top >= 4) doubled<2>(d, p2);
        if constexpr (top >= 8) doubled<4>(d, p4);
        if constexpr (top >= 16) doubled<8>(d, p8);
        // The largest span from each end of the window.
        __m512 w = d;
        if constexpr (width > top) {
            __m512& prev = top == 1 ? p1 : top == 2 ? p2 : top == 4 ? p4 : p8;
            w = _mm512_max_ps(d, shifted_in<width - top>(d, prev));
            prev = d;
        } else if constexpr (top == 1) {
            p1 = d;
        }
        return w;
    }
};

// Peaks, their windows and the floors in one pass over the block, the
// peaks kept in registers: sixteen samples at a time, each window read from
// the register of peaks before its own.
template <int width>
int peaks_and_windows_fused(const float* left, const float* right, const float* waiting, float* history, float* windows,
                            float* floors, float ceiling, int n) {
    constexpr int lag = width - 1;
    const __m512i magnitude_bits = _mm512_set1_epi32(0x7fffffff);
    const __m512 ceiling_w = _mm512_set1_ps(ceiling);
    const __m512 non_finite_w = _mm512_set1_ps(non_finite_peak);
    const __m512 margin_w = _mm512_set1_ps(rounding_margin);
    // The peaks of the sixteen samples before the block: the last lag of
    // the previous block's in their top lanes, the lanes below unused (and
    // not read). Read where they wait between blocks, long since written.
    __m512 before = _mm512_maskz_expandloadu_ps(__mmask16(0xffff0000u >> lag), waiting);
    window_levels<width> levels(before);
    (void)levels.next(before);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i l_bits = _mm512_and_si512(_mm512_loadu_si512(left + i), magnitude_bits);
        const __m512i r_bits = _mm512_and_si512(_mm512_loadu_si512(right + i), magnitude_bits);
        const __m512 l = _mm512_castsi512_ps(l_bits), r = _mm512_castsi512_ps(r_bits);
        // As frame_peaks: the larger magnitude by its bits, a non-finite
        // sample in either channel as non_finite_peak, at least the ceiling.
        const __mmask16 finite = _mm512_cmp_ps_mask(_mm512_add_ps(_mm512_sub_ps(r, r), _mm512_sub_ps(l, l)),
                                                    _mm512_setzero_ps(), _CMP_EQ_OQ);
        __m512 a = _mm512_mask_blend_ps(finite, non_finite_w, _mm512_castsi512_ps(_mm512_max_epi32(l_bits, r_bits)));
        a = _mm512_max_ps(a, ceiling_w);
        _mm512_storeu_ps(history + lag + i, a);
        _mm512_storeu_ps(windows + i, levels.next(a));
        const __m512 leaving = shifted_in<lag>(a, before);
        const __mmask16 over = _mm512_cmp_ps_mask(leaving, ceiling_w, _CMP_GT_OQ);
        _mm512_storeu_ps(floors + i, _mm512_mask_blend_ps(over, ceiling_w, _mm512_mul_ps(leaving, margin_w)));
        before = a;
    }
    return i;
}
#endif

// Peaks of the block into history + lag, then the largest of the lag + 1
// peaks ending at each sample into windows and each leaving sample's floor
// into floors.
void peaks_and_windows(const float* left, const float* right, const float* waiting, float* history, float* scratch,
                       float* windows, float* floors, float ceiling, int lag, int n) {
    int done = 0;
#if defined(__AVX512F__)
    if (right != nullptr && n >= 16) {
        switch (lag + 1) {
#define VLM_FUSED(w)                                                                                   \
    case w:                                                                                            \
        done = peaks_and_windows_fused<w>(left, right, waiting, history, windows, floors, ceiling, n); \
        break;
            VLM_FUSED(1)
            VLM_FUSED(2)
            VLM_FUSED(3)
            VLM_FUSED(4)
            VLM_FUSED(5)
            VLM_FUSED(6)
            VLM_FUSED(7)
            VLM_FUSED(8)
            VLM_FUSED(9)
            VLM_FUSED(10)
            VLM_FUSED(11)
            VLM_FUSED(12)
            VLM_FUSED(13)
            VLM_FUSED(14)
            VLM_FUSED(15)
            VLM_FUSED(16)
#undef VLM_FUSED
            default:
                break;
        }
    }
#endif
    if (done == 0) {
        for (int i = 0; i < lag; ++i) history[i] = waiting[i];
        frame_peaks(left, right, history + lag, ceiling, n);
        window_maxima(history, scratch, windows, n + lag, lag + 1, n, ceiling, floors);
        return;
    }
    // The samples after the last whole register: their windows reach back
    // no further than the block's own peaks (done >= 16 > lag).
    frame_peaks(left + done, right + done, history + lag + done, ceiling, n - done);
    for (int j = done; j < n; ++j) {
        float m = history[j];
        for (int o = 1; o <= lag; ++o) m = larger(m, history[j + o]);
        windows[j] = m;
        floors[j] = history[j] > ceiling ? history[j] * rounding_margin : ceiling;
    }
}

// The gains are formed while the first channel is scaled, where their
// divisions overlap its loads and stores; each is one correctly rounded
// division, whatever the width. From the top down, as below.
void scale_forming_gains(const float* x, float* y, float* gain, float ceiling, int lag, int n) {
    const F ceiling_w = F{} + ceiling;
    int i = n;
    for (; i - W >= lag; i -= W) {
        const F g = ceiling_w / *reinterpret_cast<const F*>(gain + i - W);
        *reinterpret_cast<F*>(gain + i - W) = g;
        *reinterpret_cast<F*>(y + i - W) = g * *reinterpret_cast<const F*>(x + i - W - lag);
    }
    while (i > lag) {
        --i;
        gain[i] = ceiling / gain[i];
        y[i] = gain[i] * x[i - lag];
    }
    // The first lag samples play from the delay line: their gains only.
    for (; i - W >= 0; i -= W)
        *reinterpret_cast<F*>(gain + i - W) = ceiling_w / *reinterpret_cast<const F*>(gain + i - W);
    while (i > 0) {
        --i;
        gain[i] = ceiling / gain[i];
    }
}

// Taken from the top down so that x may equal y: each group is loaded whole
// before it is stored, and every group below it reads only further down.
void scale_delayed(const float* x, float* y, const float* gain, int lag, int n) {
    int i = n;
    for (; i - W >= lag; i -= W) {
        const F g = *reinterpret_cast<const F*>(gain + i - W);
        const F v = *reinterpret_cast<const F*>(x + i - W - lag);
        *reinterpret_cast<F*>(y + i - W) = g * v;
    }
    while (i > lag) {
        --i;
        y[i] = gain[i] * x[i - lag];
    }
}

// Bit k set when lane k is true.
inline uint32_t lane_bits(I m) {
#if defined(__AVX512DQ__)
    return _mm512_movepi32_mask(reinterpret_cast<__m512i>(m));
#elif defined(__AVX2__)
    return uint32_t(_mm256_movemask_ps(reinterpret_cast<__m256>(m)));
#elif defined(__SSE__)
    return uint32_t(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#else
    uint32_t bits = 0;
    for (int k = 0; k < W; ++k) bits |= uint32_t(m[k] & 1) << k;
    return bits;
#endif
}

inline F load(const float* p) { return *reinterpret_cast<const F*>(p); }
inline void store(float* p, F v) { *reinterpret_cast<F*>(p) = v; }

// The lanes k places earlier in a group of sixteen held in 16 / W
// registers, for k < W: lane i of cur takes lane i - k of cur, or of prev
// (the register before it) when i < k.
template <int k, int... i>
inline F earlier(F prev, F cur, std::integer_sequence<int, i...>) {
    return __builtin_shufflevector(prev, cur, (i + W - k)...);
}

// One doubling step y_j += c^k y_(j-k) over a group held in registers, for
// the lanes at least k into the group (the others add c^k times 0). From
// the top down, so that each register reads the values before the step.
template <int k>
__attribute__((always_inline, optimize("fp-contract=off"))) inline void doubling_step(F* q, float c) {
    constexpr int per_group = 16 / W;
    for (int m = per_group - 1; m >= 0; --m) {
        F shifted;
        if constexpr (k % W == 0) {
            // Whole registers before the group's start would add c^k times
            // 0: the sums are never -0 (no term is negative), so skipping
            // that leaves every bit as it is.
            if (m < k / W) break;
            shifted = q[m - k / W];
        } else {
            shifted = earlier<k % W>(m > 0 ? q[m - 1] : F{}, q[m], std::make_integer_sequence<int, W>{});
        }
        q[m] = q[m] + c * shifted;
    }
}

// T_j = T_(j-1) + (1 - c) (h_j - T_(j-1)) from T_(-1) = ceiling for both
// coefficients by prefix sums: within groups of sixteen, then each group's
// end carried into the next (the two carries' chains side by side), then
// c^(lane + 1) times the carry added in, and the ceiling. Offsets from the
// ceiling, so that a block that holds at it keeps T exactly there. Formed a
// group at a time as the runs below come to need them: the groups' work
// does not wait on the runs' serial chain, so the processor does it in that
// chain's gaps.
struct recursions {
    const float* held;
    float* t_attack;
    float* t_release;
    const float* attack_powers;
    const float* release_powers;
    float ceiling;
    F a_in, r_in, ceiling_w;
    float a_last, r_last;
    // The carry's own chain is one scalar product and sum per group, the
    // same operations as the group's last lane.
    float carry_a = 0.0f, carry_r = 0.0f;

    recursions(const float* held_peaks, float* attack_out, float* release_out, const float* a_powers,
               const float* r_powers, float ceiling_value)
        : held(held_peaks),
          t_attack(attack_out),
          t_release(release_out),
          attack_powers(a_powers),
          release_powers(r_powers),
          ceiling(ceiling_value),
          a_in(F{} + (1.0f - a_powers[1])),
          r_in(F{} + (1.0f - r_powers[1])),
          ceiling_w(F{} + ceiling_value),
          a_last(a_powers[16]),
          r_last(r_powers[16]) {}

    // Group g (samples 16 g .. 16 g + 15), after every group before it.
    __attribute__((always_inline, optimize("fp-contract=off"))) inline void form(int g) {
#if defined(__AVX512F__)
        // One group is one register: its prefix sums and its carry in, both
        // coefficients side by side.
        const F x = load(held + 16 * g) - ceiling;
        F ya = x * a_in, yr = x * r_in;
#define VLM_STEP(k, ...)                                                    \
    ya += attack_powers[k] * __builtin_shufflevector(ya, F{}, __VA_ARGS__); \
    yr += release_powers[k] * __builtin_shufflevector(yr, F{}, __VA_ARGS__);
        VLM_STEP(1, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14)
        VLM_STEP(2, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)
        VLM_STEP(4, 16, 16, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)
        VLM_STEP(8, 16, 16, 16, 16, 16, 16, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7)
#undef VLM_STEP
        store(t_attack + 16 * g, (ya + load(attack_powers + 1) * carry_a) + ceiling_w);
        store(t_release + 16 * g, (yr + load(release_powers + 1) * carry_r) + ceiling_w);
        carry_a = ya[15] + a_last * carry_a;
        carry_r = yr[15] + r_last * carry_r;
#else
        // The same operations in the same order, the group in 16 / W
        // registers: its prefix sums by four doubling steps, then
        // c^(lane + 1) times the carry and the ceiling added.
        constexpr int per_group = 16 / W;
        F ya[per_group], yr[per_group];
        for (int m = 0; m < per_group; ++m) {
            const F x = load(held + 16 * g + W * m) - ceiling;
            ya[m] = x * a_in;
            yr[m] = x * r_in;
        }
        doubling_step<1>(ya, attack_powers[1]);
        doubling_step<1>(yr, release_powers[1]);
        doubling_step<2>(ya, attack_powers[2]);
        doubling_step<2>(yr, release_powers[2]);
        doubling_step<4>(ya, attack_powers[4]);
        doubling_step<4>(yr, release_powers[4]);
        doubling_step<8>(ya, attack_powers[8]);
        doubling_step<8>(yr, release_powers[8]);
        for (int m = 0; m < per_group; ++m) {
            store(t_attack + 16 * g + W * m, (ya[m] + load(attack_powers + 1 + W * m) * carry_a) + ceiling_w);
            store(t_release + 16 * g + W * m, (yr[m] + load(release_powers + 1 + W * m) * carry_r) + ceiling_w);
        }
        carry_a = ya[per_group - 1][W - 1] + a_last * carry_a;
        carry_r = yr[per_group - 1][W - 1] + r_last * carry_r;
#endif
    }
};

// Runs: while every sample takes the same branch (attack or release) and no
// floor binds, the envelope from a run's start s, entered at E, is
//   e_j = T_j + c^(j-s+1) (E - T_(s-1)),
// where T is the recursion with that coefficient started at the ceiling at
// the block's start: T_j = T_(j-1) + (1 - c) (h_j - T_(j-1)). T for both
// coefficients depends on the held peaks alone, so it is formed for the
// whole block up front with prefix sums, and only the runs' starts are
// serial: each step evaluates up to 64 samples of a run, sixteen at a
// time, checks which branch each would take from the one before it and
// whether its floor binds, and the run ends before the first sample on the other branch (or
// with the one whose floor binds, at its floor).
//
// Which branch a sample takes matters little near a tie: both lines meet at
// e = h, and elsewhere the branch taken is the larger of the two (attack
// below h, release above it, as the attack coefficient is the smaller). So
// the closed form stays within rounding of the sample-by-sample recursion.
__attribute__((optimize("fp-contract=off"))) float follow_envelope(float* held, float* floors, float* out,
                                                                   float* t_attack, float* t_release,
                                                                   const float* attack_powers,
                                                                   const float* release_powers, float ceiling,
                                                                   float envelope, int n) {
    {
        // Past the block, sixteen of each at the ceiling (a run reads no
        // further), and the recursions' leading slots.
        float* past_end[] = {held + n, floors + n, t_attack + n, t_release + n};
        const F ceiling_w = F{} + ceiling;
        for (float* p : past_end)
            for (int k = 0; k < 16; k += W) store(p + k, ceiling_w);
        t_attack[-1] = t_release[-1] = ceiling;
    }
    recursions t_formed(held, t_attack, t_release, attack_powers, release_powers, ceiling);
    const int groups = (n + 15) / 16;
    int formed = 0;
    float e = envelope;
#if defined(__AVX512F__)
    __m512 e_v = _mm512_set1_ps(e);
#endif
    int s = 0;
    while (s < n) {
        // A run reads T up to 63 samples past its start.
        const int reached = (s + 63) / 16 + 1;
        for (const int needed = reached < groups ? reached : groups; formed < needed; ++formed) t_formed.form(formed);
        // The first sample's branch is exact; the others are checked.
        const bool attack = held[s] > e;
        const float* t = attack ? t_attack : t_release;
        const float* powers = attack ? attack_powers : release_powers;
#if !defined(__AVX512F__)
        const float d = e - t[s - 1];
#endif
        // Samples past the block's end take the other branch: the run stops
        // there.
        const int left = n - s;
        const uint64_t past_end = left < 64 ? ~uint64_t(0) << left : 0;
        uint64_t other_branch = 0, floored = 0;
        // Most runs are short: sixteen samples at a time, until one ends it.
#if defined(__AVX512F__)
        // The same operations with the comparisons kept in mask registers,
        // and the envelope in every lane as it was loaded: the run's end is
        // looked for without leaving them.
        const __m512 d_v = _mm512_sub_ps(e_v, _mm512_set1_ps(t[s - 1]));
        const __mmask16 attack_mask = attack ? 0xffff : 0;
        __m512 last = e_v;
        __mmask16 not_first = 0xfffe;
        for (int o = 0; o < 64; o += 16) {
            const int j = s + o;
            const __m512 v = _mm512_add_ps(_mm512_loadu_ps(t + j), _mm512_mul_ps(_mm512_loadu_ps(powers + 1 + o), d_v));
            const __m512 before = _mm512_castsi512_ps(
                _mm512_maskz_alignr_epi32(0xffff, _mm512_castps_si512(v), _mm512_castps_si512(last), 15));
            last = v;
            const __m512 f = _mm512_loadu_ps(floors + j);
            const __mmask16 rises = _mm512_cmp_ps_mask(_mm512_loadu_ps(held + j), before, _CMP_GT_OQ);
            const __mmask16 binds = _mm512_cmp_ps_mask(f, v, _CMP_GT_OQ);
            const __mmask16 turns = __mmask16((rises ^ attack_mask) & not_first);
            other_branch |= uint64_t(turns) << o;
            floored |= uint64_t(binds) << o;
            _mm512_storeu_ps(out + j, _mm512_mask_blend_ps(binds, v, f));
            if (__mmask16(turns | binds | __mmask16(past_end >> o)) != 0) break;
            not_first = 0xffff;
        }
#else
        const F d_w = F{} + d;
        const I on_attack = I{} + (attack ? -1 : 0);
        for (int o = 0; o < 64;) {
            for (const int end = o + 16; o < end; o += W) {
                const int j = s + o;
                const F v = load(t + j) + load(powers + 1 + o) * d_w;
                // The sample before's value, by the same operations.
                const F before = load(t + j - 1) + load(powers + o) * d_w;
                const F f = load(floors + j);
                const I rises = load(held + j) > before;
                other_branch |= uint64_t(lane_bits(rises ^ on_attack)) << o;
                const I binds = f > v;
                floored |= uint64_t(lane_bits(binds)) << o;
                store(out + j, f > v ? f : v);
            }
            if (((other_branch & ~uint64_t(1)) | past_end | floored) >> (o - 16) & 0xffff) break;
        }
#endif
        other_branch &= ~uint64_t(1);
        other_branch |= past_end;
        const uint64_t ends = other_branch | floored;
        const int at = ends == 0 ? 64 : __builtin_ctzll(ends);
        // A sample whose floor binds (on its run's branch) ends the run with
        // it; one on the other branch starts the next run.
        const int count = at + int(at < 64 && ((floored & ~other_branch) >> at & 1));
        s += count;
#if defined(__AVX512F__)
        e_v = _mm512_set1_ps(out[s - 1]);
        e = _mm512_cvtss_f32(e_v);
#else
        e = out[s - 1];
#endif
    }
    return e;
}

}  // namespace

extern const vellamund_limiter_kernels limiter_kernels = {frame_peaks,       all_within,      window_maxima,
                                                          peaks_and_windows, follow_envelope, scale_forming_gains,
                                                          scale_delayed};

}  // namespace VLM_KERNEL_NAMESPACE
