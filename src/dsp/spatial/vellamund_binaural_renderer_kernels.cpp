// The pure kernels of the binaural renderer, compiled once per
// instruction-set level (see vellamund_cpu_level.h); the renderer and the
// dsp_ entry points of vellamund_binaural_renderer.h call the level in force.
#include "dsp/spatial/vellamund_binaural_renderer_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/primitives/vellamund_simd.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace VLM_KERNEL_NAMESPACE {

namespace {

// Sixteen lanes, read and written in place through float pointers.
using lanes = vlm_f32x16;
constexpr int lane_count = 16;
#define load_lanes VLM_LOAD16
#define store_lanes VLM_STORE16

// re + i im += (xr + i xi)(hr + i hi) over sixteen bins: the one complex
// multiply-add of every convolution kernel here, four fused multiply-adds in
// the kernels (which contract).
__attribute__((always_inline)) inline void add_complex_product(lanes& re, lanes& im, const lanes& xr, const lanes& xi,
                                                               const lanes& hr, const lanes& hi) {
    re += xr * hr;
    re -= xi * hi;
    im += xr * hi;
    im += xi * hr;
}

// The compact filters' words, each a real part's mantissa in the low half
// and the imaginary part's in the high half: shifting the low half up, or
// clearing it, leaves a mantissa times 65536 that converts exactly.
//
// The compact kernels and the filter builder work on the widest vector the
// level has: sixteen lanes where they are one register, eight or four below
// (a group's sixteen bins then take two or four steps). Kept as sixteen
// lanes, values the level has to split went through the stack between
// operations, which made those levels' kernels three to eight times slower.
constexpr int step_count = VLM_LEVEL_LANES;
typedef float step_lanes __attribute__((vector_size(step_count * 4), aligned(4), may_alias));
typedef std::int32_t step_word_lanes __attribute__((vector_size(step_count * 4), aligned(4), may_alias));
typedef std::uint32_t step_unsigned_word_lanes __attribute__((vector_size(step_count * 4), aligned(4), may_alias));
#define load_step(p) (*reinterpret_cast<const step_lanes*>(p))
#define store_step(p, v) (*reinterpret_cast<step_lanes*>(p) = (v))
#define load_step_words(p) (*reinterpret_cast<const step_word_lanes*>(p))
#define real_step(w) __builtin_convertvector((w) << 16, step_lanes)
#define imaginary_step(w) __builtin_convertvector((w)&std::int32_t(0xffff0000u), step_lanes)

// add_complex_product for step_lanes.
__attribute__((always_inline)) inline void add_complex_step(step_lanes& re, step_lanes& im, const step_lanes& xr,
                                                            const step_lanes& xi, const step_lanes& hr,
                                                            const step_lanes& hi) {
    re += xr * hr;
    re -= xi * hi;
    im += xr * hi;
    im += xi * hr;
}

// Bytes of one group's words (both ears) and of its scales.
constexpr int group_bytes = 2 * lane_count * 4;
constexpr int scale_bytes = 2 * 4;
constexpr float mantissa_max = 32767.0f;
// The mantissas are read 65536 times too large (see above).
constexpr float word_step = 1.0f / 65536.0f;

inline float read_scale(const unsigned char* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::int32_t read_word(const unsigned char* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float real_part(std::int32_t w) { return float(std::int16_t(std::uint32_t(w) & 0xffffu)); }
inline float imaginary_part(std::int32_t w) { return float(std::int16_t(std::uint32_t(w) >> 16)); }

// Where bin c of a packed half spectrum of n floats sits in a partition of
// the interleaved filter (real part; the imaginary part is 16 floats later).
inline int interleaved_bin(int c) { return (c / lane_count) * 4 * lane_count + c % lane_count; }

// Small helpers of the kernels' own: an out-of-line copy of a standard
// template compiled for one level could be the one every caller gets.
inline float larger(float a, float b) { return a > b ? a : b; }
inline int smaller(int a, int b) { return a < b ? a : b; }
// As dsp_compact_partition_bytes.
inline int partition_bytes(int n) {
    const int groups = (n / 2 + lane_count - 1) / lane_count;
    return (groups * (group_bytes + scale_bytes) + 63) / 64 * 64;
}
// acc + x h for the sums made one value at a time (DC, Nyquist, a last
// partial group), rounded as the vector sums are: fused where the level has
// the instruction. Spelt out, because the compiler may gather such scalar
// sums into vector additions of products rounded apart.
inline float multiply_add(float x, float h, float acc) {
#ifdef __FMA__
    return __builtin_fmaf(x, h, acc);
#else
    return acc + x * h;
#endif
}
inline float clamp_mantissa(float v) { return v < -32767.0f ? -32767.0f : (v > 32767.0f ? 32767.0f : v); }

// Sixteen bins of all four slots stay in registers while every source adds
// into them, so the slots cost one load and one store per call.
__attribute__((optimize("fp-contract=fast"))) void add_products_sources(const vellamund_binaural_term* terms, int count,
                                                                        size_t filter_offset, float* __restrict a_left,
                                                                        float* __restrict a_right,
                                                                        float* __restrict b_left,
                                                                        float* __restrict b_right, int n) {
    const int half = n / 2;
    // Bin 0 packs two real values (DC and Nyquist): multiply them apart.
    float dc[4] = {a_left[0], a_right[0], b_left[0], b_right[0]};
    float ny[4] = {a_left[half], a_right[half], b_left[half], b_right[half]};
    for (int k = 0; k < count; ++k) {
        const vellamund_binaural_term& t = terms[k];
        const float* f = t.filter + filter_offset;
        const float a0 = t.a[0] * t.gain, b0 = t.b[0] * t.gain;
        const float ah = t.a[half] * t.gain, bh = t.b[half] * t.gain;
        dc[0] += a0 * f[0];
        dc[1] += a0 * f[2 * lane_count];
        dc[2] += b0 * f[0];
        dc[3] += b0 * f[2 * lane_count];
        ny[0] += ah * f[lane_count];
        ny[1] += ah * f[3 * lane_count];
        ny[2] += bh * f[lane_count];
        ny[3] += bh * f[3 * lane_count];
    }
    int c = 0;
    for (; c + lane_count <= half; c += lane_count) {
        lanes alr = load_lanes(a_left + c), ali = load_lanes(a_left + half + c);
        lanes arr = load_lanes(a_right + c), ari = load_lanes(a_right + half + c);
        lanes blr = load_lanes(b_left + c), bli = load_lanes(b_left + half + c);
        lanes brr = load_lanes(b_right + c), bri = load_lanes(b_right + half + c);
        const size_t at = filter_offset + size_t(c) * 4;
        for (int k = 0; k < count; ++k) {
            const vellamund_binaural_term& t = terms[k];
            const float* f = t.filter + at;
            // One source's filter is one stream, but the hardware cannot
            // follow as many streams as there are sources: fetch ahead.
            __builtin_prefetch(f + 8 * lane_count);
            __builtin_prefetch(f + 9 * lane_count);
            __builtin_prefetch(f + 10 * lane_count);
            __builtin_prefetch(f + 11 * lane_count);
            const lanes ar = load_lanes(t.a + c) * t.gain, ai = load_lanes(t.a + half + c) * t.gain;
            const lanes br = load_lanes(t.b + c) * t.gain, bi = load_lanes(t.b + half + c) * t.gain;
            const lanes lr = load_lanes(f), li = load_lanes(f + lane_count);
            const lanes rr = load_lanes(f + 2 * lane_count), ri = load_lanes(f + 3 * lane_count);
            // One fused multiply-add each: the kernel is bound by arithmetic
            // once the slots stay in registers.
            add_complex_product(alr, ali, ar, ai, lr, li);
            add_complex_product(arr, ari, ar, ai, rr, ri);
            add_complex_product(blr, bli, br, bi, lr, li);
            add_complex_product(brr, bri, br, bi, rr, ri);
        }
        store_lanes(a_left + c, alr);
        store_lanes(a_left + half + c, ali);
        store_lanes(a_right + c, arr);
        store_lanes(a_right + half + c, ari);
        store_lanes(b_left + c, blr);
        store_lanes(b_left + half + c, bli);
        store_lanes(b_right + c, brr);
        store_lanes(b_right + half + c, bri);
    }
    for (; c < half; ++c) {
        const size_t at = filter_offset + size_t(interleaved_bin(c));
        for (int k = 0; k < count; ++k) {
            const vellamund_binaural_term& t = terms[k];
            const float* f = t.filter + at;
            const float ar = t.a[c] * t.gain, ai = t.a[c + half] * t.gain;
            const float br = t.b[c] * t.gain, bi = t.b[c + half] * t.gain;
            const float lr = f[0], li = f[lane_count], rr = f[2 * lane_count], ri = f[3 * lane_count];
            a_left[c] += ar * lr - ai * li;
            a_left[c + half] += ar * li + ai * lr;
            a_right[c] += ar * rr - ai * ri;
            a_right[c + half] += ar * ri + ai * rr;
            b_left[c] += br * lr - bi * li;
            b_left[c + half] += br * li + bi * lr;
            b_right[c] += br * rr - bi * ri;
            b_right[c + half] += br * ri + bi * rr;
        }
    }
    a_left[0] = dc[0];
    a_right[0] = dc[1];
    b_left[0] = dc[2];
    b_right[0] = dc[3];
    a_left[half] = ny[0];
    a_right[half] = ny[1];
    b_left[half] = ny[2];
    b_right[half] = ny[3];
}

// Called for every source whose geometry changed in a render, so whole
// groups are rounded sixteen bins at a time; without fused multiply-adds, so
// that every variant and the scalar part round alike.
__attribute__((optimize("fp-contract=off"))) void compact_filter(const float* left, const float* right,
                                                                 unsigned char* dst, int count, int n) {
    const int half = n / 2;
    const int groups = (half + lane_count - 1) / lane_count;
    const size_t stride = size_t(partition_bytes(n));
    // Adding and taking away 1.5 x 2^23 rounds to the nearest whole number
    // (ties to even, as nearbyint) anything under 2^22 in magnitude.
    constexpr float rounder = 12582912.0f;
    for (int j = 0; j < count; ++j) {
        const float* ear[2] = {left + size_t(j) * size_t(n), right + size_t(j) * size_t(n)};
        unsigned char* d = dst + size_t(j) * stride;
        std::memset(d, 0, stride);
        for (int g = 0; g < groups; ++g) {
            const int first = g * lane_count, last = smaller(first + lane_count, half);
            for (int e = 0; e < 2; ++e) {
                const float* x = ear[e];
                unsigned char* words = d + size_t(g) * group_bytes + size_t(e) * group_bytes / 2;
                float largest = 0.0f;
                const bool whole_group = last - first == lane_count;
                if (whole_group) {
                    // At the level's own width (see step_lanes). Magnitudes
                    // compare as the whole numbers their bits are, with
                    // anything not finite above every finite one.
                    step_word_lanes size{};
                    for (int v = 0; v < lane_count; v += step_count) {
                        const step_word_lanes re_size = step_word_lanes(load_step(x + first + v)) & 0x7fffffff;
                        const step_word_lanes im_size = step_word_lanes(load_step(x + half + first + v)) & 0x7fffffff;
                        size = size > re_size ? size : re_size;
                        size = size > im_size ? size : im_size;
                    }
                    std::int32_t bits = 0;
                    for (int i = 0; i < step_count; ++i) bits = bits > size[i] ? bits : size[i];
                    std::memcpy(&largest, &bits, sizeof largest);
                } else {
                    for (int c = first; c < last; ++c)
                        largest = larger(largest, larger(__builtin_fabsf(x[c]), __builtin_fabsf(x[c + half])));
                }
                // Zero, or not finite (never in the tables): the group stays silent.
                if (!(largest > 0.0f) || !__builtin_isfinite(largest)) continue;
                const float step = largest / mantissa_max, inverse = mantissa_max / largest;
                if (whole_group) {
                    // Written out for each part: a helper taking vectors
                    // would not be compiled for this variant.
                    for (int v = 0; v < lane_count; v += step_count) {
                        const step_lanes re = load_step(x + first + v), im = load_step(x + half + first + v);
                        step_lanes mr = (re * inverse + rounder) - rounder, mi = (im * inverse + rounder) - rounder;
                        mr = mr > mantissa_max ? mantissa_max : mr;
                        mr = mr < -mantissa_max ? -mantissa_max : mr;
                        mi = mi > mantissa_max ? mantissa_max : mi;
                        mi = mi < -mantissa_max ? -mantissa_max : mi;
                        const step_unsigned_word_lanes packed =
                            (step_unsigned_word_lanes(__builtin_convertvector(mr, step_word_lanes)) & 0xffffu) |
                            (step_unsigned_word_lanes(__builtin_convertvector(mi, step_word_lanes)) << 16);
                        *reinterpret_cast<step_unsigned_word_lanes*>(words + size_t(v) * 4) = packed;
                    }
                } else {
                    auto mantissa = [inverse](float v) {
                        return std::uint32_t(
                            std::uint16_t(std::int16_t(clamp_mantissa(__builtin_nearbyintf(v * inverse)))));
                    };
                    for (int c = first; c < last; ++c) {
                        const std::uint32_t w = mantissa(x[c]) | mantissa(x[c + half]) << 16;
                        std::memcpy(words + size_t(c - first) * 4, &w, 4);
                    }
                }
                const float scale = step * word_step;
                std::memcpy(d + size_t(groups) * group_bytes + size_t(g) * scale_bytes + size_t(e) * 4, &scale, 4);
            }
        }
    }
}

// The frames' spectra in the form the compact kernels multiply (see
// dsp_quantise_binaural_spectrum): per group of 16 bins, sixteen words
// [xr, -xi], sixteen words [xi, xr] (low half first) and sixteen scales, so
// that one pair product with the filter's [hr, hi] gives the real part and
// one the imaginary part, exactly, as whole numbers. Each bin is rounded to
// 2^-16 of the larger of its two parts (a scale per bin, not per group: the
// signal's rounding then stays well under the filter's); bin 0 is left out
// and DC and Nyquist are kept in float. A scale is the step times 65536, so
// that its product with the filter's scale is the step of a product of
// mantissas.
constexpr int spectrum_group_bytes = 3 * lane_count * 4;
inline int spectrum_bytes(int n) {
    const int groups = (n / 2 + lane_count - 1) / lane_count;
    return (groups * spectrum_group_bytes + 8 + 63) / 64 * 64;
}

__attribute__((optimize("fp-contract=off"))) void quantise_spectrum(const float* x, unsigned char* dst, int n) {
    const int half = n / 2;
    const int groups = (half + lane_count - 1) / lane_count;
    constexpr float rounder = 12582912.0f;  // as in compact_filter
    float first_re[lane_count], first_im[lane_count];
    for (int g = 0; g < groups; ++g) {
        const int first = g * lane_count, last = smaller(first + lane_count, half);
        const int count = last - first;
        const float* re = x + first;
        const float* im = x + half + first;
        if (g == 0) {
            // Bin 0 packs DC and Nyquist, which are multiplied apart in float.
            for (int c = 0; c < count; ++c) {
                first_re[c] = c == 0 ? 0.0f : x[c];
                first_im[c] = c == 0 ? 0.0f : x[half + c];
            }
            re = first_re;
            im = first_im;
        }
        unsigned char* words = dst + size_t(g) * spectrum_group_bytes;
        unsigned char* scales = words + group_bytes;
        if (count == lane_count) {
            for (int v = 0; v < lane_count; v += step_count) {
                const step_lanes r = load_step(re + v), i = load_step(im + v);
                // Magnitudes compare as the whole numbers their bits are:
                // above every finite one is not finite.
                const step_word_lanes r_size = step_word_lanes(r) & 0x7fffffff;
                const step_word_lanes i_size = step_word_lanes(i) & 0x7fffffff;
                const step_word_lanes size = r_size > i_size ? r_size : i_size;
                // Zero or not finite: the bin adds nothing.
                const step_word_lanes usable = (size > 0) & (size < 0x7f800000);
                const step_lanes largest = usable ? step_lanes(size) : 1.0f;
                const step_lanes step = largest / mantissa_max, inverse = mantissa_max / largest;
                step_lanes mr = (r * inverse + rounder) - rounder, mi = (i * inverse + rounder) - rounder;
                mr = mr > mantissa_max ? mantissa_max : mr;
                mr = mr < -mantissa_max ? -mantissa_max : mr;
                mi = mi > mantissa_max ? mantissa_max : mi;
                mi = mi < -mantissa_max ? -mantissa_max : mi;
                const step_unsigned_word_lanes kept = step_unsigned_word_lanes(usable);
                const step_unsigned_word_lanes mr_word =
                    step_unsigned_word_lanes(__builtin_convertvector(mr, step_word_lanes)) & kept;
                const step_unsigned_word_lanes mi_word =
                    step_unsigned_word_lanes(__builtin_convertvector(mi, step_word_lanes)) & kept;
                *reinterpret_cast<step_unsigned_word_lanes*>(words + size_t(v) * 4) =
                    (mr_word & 0xffffu) | ((0u - mi_word) << 16);
                *reinterpret_cast<step_unsigned_word_lanes*>(words + group_bytes / 2 + size_t(v) * 4) =
                    (mi_word & 0xffffu) | (mr_word << 16);
                store_step(reinterpret_cast<float*>(scales) + v,
                           step_lanes(step_word_lanes(step * 65536.0f) & step_word_lanes(kept)));
            }
        } else {
            std::memset(words, 0, spectrum_group_bytes);
            for (int c = 0; c < count; ++c) {
                const float largest = larger(__builtin_fabsf(re[c]), __builtin_fabsf(im[c]));
                if (!(largest > 0.0f) || !__builtin_isfinite(largest)) continue;
                const float step = largest / mantissa_max, inverse = mantissa_max / largest;
                const std::uint32_t r =
                    std::uint32_t(std::int32_t(clamp_mantissa(__builtin_nearbyintf(re[c] * inverse))));
                const std::uint32_t i =
                    std::uint32_t(std::int32_t(clamp_mantissa(__builtin_nearbyintf(im[c] * inverse))));
                const std::uint32_t real_word = (r & 0xffffu) | ((0u - i) << 16),
                                    imaginary_word = (i & 0xffffu) | (r << 16);
                const float scale = step * 65536.0f;
                std::memcpy(words + size_t(c) * 4, &real_word, 4);
                std::memcpy(words + group_bytes / 2 + size_t(c) * 4, &imaginary_word, 4);
                std::memcpy(scales + size_t(c) * 4, &scale, 4);
            }
        }
    }
    unsigned char* end = dst + size_t(groups) * spectrum_group_bytes;
    std::memcpy(end, x, 4);
    std::memcpy(end + 4, x + half, 4);
    std::memset(end + 8, 0, size_t(spectrum_bytes(n)) - size_t(groups) * spectrum_group_bytes - 8);
}

// Lane c of the result is lo(a) lo(b) + hi(a) hi(b) over the 16-bit halves
// of word c: exact in 32 bits for mantissas of at most 32767 in magnitude.
__attribute__((always_inline)) inline step_word_lanes pair_products(const step_word_lanes& a,
                                                                    const step_word_lanes& b) {
#if defined(__AVX512BW__)
    return step_word_lanes(_mm512_madd_epi16(__m512i(a), __m512i(b)));
#elif defined(__AVX2__)
    return step_word_lanes(_mm256_madd_epi16(__m256i(a), __m256i(b)));
#elif defined(__SSE2__)
    return step_word_lanes(_mm_madd_epi16(__m128i(a), __m128i(b)));
#else
    return ((a << 16) >> 16) * ((b << 16) >> 16) + (a >> 16) * (b >> 16);
#endif
}
inline std::int32_t pair_product(std::int32_t a, std::int32_t b) {
    return std::int32_t(std::int16_t(a)) * std::int32_t(std::int16_t(b)) + (a >> 16) * (b >> 16);
}
#define load_words(p) (*reinterpret_cast<const step_word_lanes*>(p))
#define converted(w) __builtin_convertvector(w, step_lanes)

// Where the filter's scales start in a partition, and the spectrum's DC and
// Nyquist values.
inline size_t filter_scales(int groups) { return size_t(groups) * group_bytes; }
inline size_t spectrum_ends(int groups) { return size_t(groups) * spectrum_group_bytes; }

// Groups of bins taken at once: the gains times the filters' scales are
// formed before the products.
constexpr int scale_run = 8;

// `batch` sources' products over the whole groups of one partition, the
// slots' bins held in registers while each source of the batch adds into
// them in turn (so the sums are made in the sources' order, as one at a time
// would make them). Per group, ear and frame: two pair products, two
// conversions, a multiply of the frame's scales by gain x the filter's
// scale and two multiply-adds. The partitions of the sources `next` are
// fetched ahead, the filters being too many for any cache in a large room.
template <bool two_frames, int batch>
__attribute__((always_inline)) inline void add_compact_batch(const vellamund_binaural_compact_term* terms,
                                                             const unsigned char* const* next, size_t filter_offset,
                                                             int groups, int whole, float* __restrict a_left,
                                                             float* __restrict a_right, float* __restrict b_left,
                                                             float* __restrict b_right, int half) {
    const unsigned char* f[batch];
    const unsigned char* x[batch][2];
    for (int s = 0; s < batch; ++s) {
        f[s] = terms[s].filter + filter_offset;
        x[s][0] = terms[s].a;
        x[s][1] = two_frames ? terms[s].b : nullptr;
    }
    const size_t fs = filter_scales(groups);
    // The scales lie after the words: the next sources' are needed first.
    for (int s = 0; s < batch; ++s)
        for (size_t line = 0; line < size_t(groups) * scale_bytes; line += 64) __builtin_prefetch(next[s] + fs + line);
    for (int g0 = 0; g0 < whole; g0 += scale_run) {
        const int g1 = smaller(g0 + scale_run, whole);
        // [source][ear][group]
        float scale[batch][2][scale_run];
        for (int s = 0; s < batch; ++s)
            for (int g = g0; g < g1; ++g) {
                scale[s][0][g - g0] = terms[s].gain * read_scale(f[s] + fs + size_t(g) * scale_bytes);
                scale[s][1][g - g0] = terms[s].gain * read_scale(f[s] + fs + size_t(g) * scale_bytes + 4);
            }
        for (int g = g0; g < g1; ++g) {
            const size_t at = size_t(g) * group_bytes, spectrum_at = size_t(g) * spectrum_group_bytes;
            for (int s = 0; s < batch; ++s) {
                __builtin_prefetch(next[s] + at);
                __builtin_prefetch(next[s] + at + 64);
            }
            for (int v = 0; v < lane_count; v += step_count) {
                const int bin = g * lane_count + v;
                const size_t word = at + size_t(v) * 4, spectrum_word = spectrum_at + size_t(v) * 4;
                step_lanes alr = load_step(a_left + bin), ali = load_step(a_left + half + bin);
                step_lanes arr = load_step(a_right + bin), ari = load_step(a_right + half + bin);
                step_lanes blr{}, bli{}, brr{}, bri{};
                if constexpr (two_frames) {
                    blr = load_step(b_left + bin), bli = load_step(b_left + half + bin);
                    brr = load_step(b_right + bin), bri = load_step(b_right + half + bin);
                }
                for (int s = 0; s < batch; ++s) {
                    const step_word_lanes wl = load_words(f[s] + word);
                    const step_word_lanes wr = load_words(f[s] + word + group_bytes / 2);
                    const float gl = scale[s][0][g - g0], gr = scale[s][1][g - g0];
                    {
                        const unsigned char* y = x[s][0] + spectrum_word;
                        const step_word_lanes xr = load_words(y), xi = load_words(y + group_bytes / 2);
                        const step_lanes xs = load_step(reinterpret_cast<const float*>(y + group_bytes));
                        const step_lanes sl = xs * gl, sr = xs * gr;
                        alr += converted(pair_products(wl, xr)) * sl;
                        ali += converted(pair_products(wl, xi)) * sl;
                        arr += converted(pair_products(wr, xr)) * sr;
                        ari += converted(pair_products(wr, xi)) * sr;
                    }
                    if constexpr (two_frames) {
                        const unsigned char* y = x[s][1] + spectrum_word;
                        const step_word_lanes xr = load_words(y), xi = load_words(y + group_bytes / 2);
                        const step_lanes xs = load_step(reinterpret_cast<const float*>(y + group_bytes));
                        const step_lanes sl = xs * gl, sr = xs * gr;
                        blr += converted(pair_products(wl, xr)) * sl;
                        bli += converted(pair_products(wl, xi)) * sl;
                        brr += converted(pair_products(wr, xr)) * sr;
                        bri += converted(pair_products(wr, xi)) * sr;
                    }
                }
                store_step(a_left + bin, alr);
                store_step(a_left + half + bin, ali);
                store_step(a_right + bin, arr);
                store_step(a_right + half + bin, ari);
                if constexpr (two_frames) {
                    store_step(b_left + bin, blr);
                    store_step(b_left + half + bin, bli);
                    store_step(b_right + bin, brr);
                    store_step(b_right + half + bin, bri);
                }
            }
        }
    }
}

// The bins made one at a time: DC and Nyquist (packed in bin 0, multiplied
// apart in float from the filter's mantissas; the pair products add nothing
// to bin 0) and the bins past the last whole group (no block length in use
// has any), with the same operations in the same order as the groups.
template <bool two_frames>
__attribute__((always_inline)) inline void add_single_bins(const vellamund_binaural_compact_term* terms, int count,
                                                           size_t filter_offset, float* a_left, float* a_right,
                                                           float* b_left, float* b_right, int n) {
    const int half = n / 2;
    const int groups = (half + lane_count - 1) / lane_count;
    const int whole = half / lane_count;
    const size_t fs = filter_scales(groups), ends = spectrum_ends(groups);
    constexpr size_t right_words = size_t(lane_count) * 4;
    float dc[4] = {a_left[0], a_right[0]};
    float ny[4] = {a_left[half], a_right[half]};
    if constexpr (two_frames) {
        dc[2] = b_left[0];
        dc[3] = b_right[0];
        ny[2] = b_left[half];
        ny[3] = b_right[half];
    }
    for (int k = 0; k < count; ++k) {
        const vellamund_binaural_compact_term& t = terms[k];
        const std::int32_t wl = read_word(t.filter + filter_offset);
        const std::int32_t wr = read_word(t.filter + filter_offset + right_words);
        const float sl = t.gain * read_scale(t.filter + filter_offset + fs) * 65536.0f;
        const float sr = t.gain * read_scale(t.filter + filter_offset + fs + 4) * 65536.0f;
        const float a0 = read_scale(t.a + ends), ah = read_scale(t.a + ends + 4);
        const float l0 = real_part(wl) * sl, lh = imaginary_part(wl) * sl;
        const float r0 = real_part(wr) * sr, rh = imaginary_part(wr) * sr;
        dc[0] = multiply_add(a0, l0, dc[0]);
        dc[1] = multiply_add(a0, r0, dc[1]);
        ny[0] = multiply_add(ah, lh, ny[0]);
        ny[1] = multiply_add(ah, rh, ny[1]);
        if constexpr (two_frames) {
            const float b0 = read_scale(t.b + ends), bh = read_scale(t.b + ends + 4);
            dc[2] = multiply_add(b0, l0, dc[2]);
            dc[3] = multiply_add(b0, r0, dc[3]);
            ny[2] = multiply_add(bh, lh, ny[2]);
            ny[3] = multiply_add(bh, rh, ny[3]);
        }
    }
    a_left[0] = dc[0];
    a_right[0] = dc[1];
    a_left[half] = ny[0];
    a_right[half] = ny[1];
    if constexpr (two_frames) {
        b_left[0] = dc[2];
        b_right[0] = dc[3];
        b_left[half] = ny[2];
        b_right[half] = ny[3];
    }
    for (int c = whole * lane_count; c < half; ++c) {
        const int g = c / lane_count;
        const size_t at = size_t(g) * group_bytes + size_t(c % lane_count) * 4;
        float* const slot[4] = {a_left, a_right, b_left, b_right};
        for (int j = 0; j < count; ++j) {
            const vellamund_binaural_compact_term& t = terms[j];
            const unsigned char* f = t.filter + filter_offset;
            const std::int32_t w[2] = {read_word(f + at), read_word(f + at + right_words)};
            const float fl = read_scale(f + fs + size_t(g) * scale_bytes);
            const float fr = read_scale(f + fs + size_t(g) * scale_bytes + 4);
            for (int s = 0; s < (two_frames ? 4 : 2); ++s) {
                const unsigned char* x =
                    (s < 2 ? t.a : t.b) + size_t(g) * spectrum_group_bytes + size_t(c % lane_count) * 4;
                const float step = read_scale(x + group_bytes) * (t.gain * (s % 2 == 0 ? fl : fr));
                const std::int32_t h = w[s % 2];
                slot[s][c] = multiply_add(float(pair_product(h, read_word(x))), step, slot[s][c]);
                slot[s][c + half] =
                    multiply_add(float(pair_product(h, read_word(x + right_words))), step, slot[s][c + half]);
            }
        }
    }
}

// A batch of `size` (1 to `batch`) sources.
template <bool two_frames, int batch>
__attribute__((always_inline)) inline void add_some(int size, const vellamund_binaural_compact_term* terms,
                                                    const unsigned char* const* next, size_t filter_offset, int groups,
                                                    int whole, float* a_left, float* a_right, float* b_left,
                                                    float* b_right, int half) {
    if (size == batch) {
        add_compact_batch<two_frames, batch>(terms, next, filter_offset, groups, whole, a_left, a_right, b_left,
                                             b_right, half);
    } else if constexpr (batch > 1) {
        add_some<two_frames, batch - 1>(size, terms, next, filter_offset, groups, whole, a_left, a_right, b_left,
                                        b_right, half);
    }
}

// As dsp_add_products_binaural_sources, reading half the filter bytes and
// multiplying 16-bit mantissas of filter and frame in pairs, as whole
// numbers: each product of a bin is exact, then converted and added at the
// product of the scales. With one frame only the A sums are made, operation
// for operation as with two.
//
// Partition j of every filter (filter_offset + j partitions on) goes into
// slot (first + j) mod partitions of each line. A few sources at a time, so
// that the slots' bins are loaded and stored once per batch instead of once
// per source: with the products this cheap, the slots' traffic would
// otherwise bound the kernel.
template <bool two_frames>
__attribute__((always_inline)) inline void add_compact_lines(const vellamund_binaural_compact_term* terms, int count,
                                                             size_t filter_offset, int partitions, int first,
                                                             float* a_left, float* a_right, float* b_left,
                                                             float* b_right, int n) {
    const size_t stride = size_t(partition_bytes(n));
    const int half = n / 2;
    const int groups = (half + lane_count - 1) / lane_count;
    const int whole = half / lane_count;
    constexpr int batch = 4;
    auto slot_at = [&](int j) { return size_t((first + j) % partitions) * size_t(n); };
    const unsigned char* next[batch];
    for (int j = 0; j < partitions; ++j) {
        const size_t at = slot_at(j);
        for (int k = 0; k < count; k += batch) {
            const int size = smaller(batch, count - k);
            // The next batch's partitions are fetched while this one is summed.
            for (int s = 0; s < size; ++s) {
                const int ahead = k + batch + s;
                next[s] =
                    (ahead < count ? terms[ahead].filter : terms[k + s].filter) + filter_offset + size_t(j) * stride;
            }
            add_some<two_frames, batch>(size, terms + k, next, filter_offset + size_t(j) * stride, groups, whole,
                                        a_left + at, a_right + at, two_frames ? b_left + at : nullptr,
                                        two_frames ? b_right + at : nullptr, half);
        }
    }
    for (int j = 0; j < partitions; ++j) {
        const size_t at = slot_at(j);
        add_single_bins<two_frames>(terms, count, filter_offset + size_t(j) * stride, a_left + at, a_right + at,
                                    two_frames ? b_left + at : nullptr, two_frames ? b_right + at : nullptr, n);
    }
}

__attribute__((optimize("fp-contract=fast"))) void add_products_compact(const vellamund_binaural_compact_term* terms,
                                                                        int count, size_t filter_offset, int partitions,
                                                                        int first, float* a_left, float* a_right,
                                                                        float* b_left, float* b_right, int n) {
    add_compact_lines<true>(terms, count, filter_offset, partitions, first, a_left, a_right, b_left, b_right, n);
}

__attribute__((optimize("fp-contract=fast"))) void add_products_compact_single(
    const vellamund_binaural_compact_term* terms, int count, size_t filter_offset, int partitions, int first,
    float* left, float* right, int n) {
    add_compact_lines<false>(terms, count, filter_offset, partitions, first, left, right, nullptr, nullptr, n);
}
#undef load_words
#undef converted
#undef load_step
#undef store_step
#undef load_step_words
#undef real_step
#undef imaginary_step
#undef load_lanes
#undef store_lanes

}  // namespace

extern const vellamund_binaural_kernels binaural_kernels = {add_products_sources, compact_filter, quantise_spectrum,
                                                            add_products_compact, add_products_compact_single};

}  // namespace VLM_KERNEL_NAMESPACE
