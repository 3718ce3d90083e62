// The pure kernels of the binaural renderer, compiled once per
// instruction-set level (see vellamund_cpu_level.h); the renderer and the
// dsp_ entry points of vellamund_binaural_renderer.h call the level in force.
#include "dsp/spatial/vellamund_binaural_renderer_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/primitives/vellamund_simd.h"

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

// As dsp_add_products_binaural_sources, reading half the filter bytes: each
// source's gain times the group's scale multiplies the converted mantissas,
// and A and B are used as they are. With one frame only the A sums are made,
// operation for operation as with two.
//
// Where the filters come from a near cache the work is bound by its vector
// arithmetic: per group and ear a shift or a mask, a conversion and a
// multiply by the scale for each part before the four multiply-adds, some
// twenty-two operations for 128 bytes of filter. Changes of the loop order
// (a few sources at a time with the slots in registers, or each source's
// whole filter as one run) and of the fetching ahead were measured no
// faster here, so the order stays the one that keeps the sums'.
template <bool two_frames>
__attribute__((always_inline)) inline void add_compact_products(const vellamund_binaural_compact_term* terms, int count,
                                                                size_t filter_offset, float* __restrict a_left,
                                                                float* __restrict a_right, float* __restrict b_left,
                                                                float* __restrict b_right, int n) {
    const int half = n / 2;
    const int groups = (half + lane_count - 1) / lane_count;
    const size_t scales = filter_offset + size_t(groups) * group_bytes;
    constexpr size_t right_words = size_t(lane_count) * 4;
    // Bin 0 packs two real values (DC and Nyquist): multiply them apart.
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
        const float sl = t.gain * read_scale(t.filter + scales) * 65536.0f;
        const float sr = t.gain * read_scale(t.filter + scales + 4) * 65536.0f;
        const float a0 = t.a[0], ah = t.a[half];
        const float l0 = real_part(wl) * sl, lh = imaginary_part(wl) * sl;
        const float r0 = real_part(wr) * sr, rh = imaginary_part(wr) * sr;
        dc[0] = multiply_add(a0, l0, dc[0]);
        dc[1] = multiply_add(a0, r0, dc[1]);
        ny[0] = multiply_add(ah, lh, ny[0]);
        ny[1] = multiply_add(ah, rh, ny[1]);
        if constexpr (two_frames) {
            const float b0 = t.b[0], bh = t.b[half];
            dc[2] = multiply_add(b0, l0, dc[2]);
            dc[3] = multiply_add(b0, r0, dc[3]);
            ny[2] = multiply_add(bh, lh, ny[2]);
            ny[3] = multiply_add(bh, rh, ny[3]);
        }
    }
    // Source after source, each reading its partition as one run of bytes,
    // while the slots (a few kilobytes) stay in the first-level cache and
    // take every source's products in turn. Bin by bin the sums are made in
    // the same order as with the sources innermost; only the filters, which
    // do not fit any cache in a large room, are read as one stream instead
    // of as many lockstep ones as there are sources.
    const int whole = half / lane_count * lane_count;
    const size_t scales_at = scales - filter_offset;
    for (int k = 0; k < count; ++k) {
        const vellamund_binaural_compact_term& t = terms[k];
        const unsigned char* f = t.filter + filter_offset;
        // The partition of the source after next is fetched while this one
        // is summed, so that its first lines are not waited for (one source
        // ahead was measured slower, three no faster).
        const unsigned char* next = k + 2 < count ? terms[k + 2].filter + filter_offset : f;
        const float gain = t.gain;
        for (int c = 0; c < whole; c += lane_count) {
            const size_t at = size_t(c / lane_count) * group_bytes;
            const size_t scale_at = scales_at + size_t(c / lane_count) * scale_bytes;
            __builtin_prefetch(next + at);
            __builtin_prefetch(next + at + 64);
            // (x - 0 is x: a broadcast.)
            const step_lanes sl = gain * read_scale(f + scale_at) - step_lanes{};
            const step_lanes sr = gain * read_scale(f + scale_at + 4) - step_lanes{};
            // A group's sixteen bins at the level's width (see step_lanes).
            for (int v = 0; v < lane_count; v += step_count) {
                const int bin = c + v;
                const step_lanes ar = load_step(t.a + bin), ai = load_step(t.a + half + bin);
                const step_word_lanes wl = load_step_words(f + at + size_t(v) * 4);
                const step_word_lanes wr = load_step_words(f + at + right_words + size_t(v) * 4);
                const step_lanes lr = real_step(wl) * sl, li = imaginary_step(wl) * sl;
                const step_lanes rr = real_step(wr) * sr, ri = imaginary_step(wr) * sr;
                step_lanes alr = load_step(a_left + bin), ali = load_step(a_left + half + bin);
                step_lanes arr = load_step(a_right + bin), ari = load_step(a_right + half + bin);
                add_complex_step(alr, ali, ar, ai, lr, li);
                add_complex_step(arr, ari, ar, ai, rr, ri);
                store_step(a_left + bin, alr);
                store_step(a_left + half + bin, ali);
                store_step(a_right + bin, arr);
                store_step(a_right + half + bin, ari);
                if constexpr (two_frames) {
                    const step_lanes br = load_step(t.b + bin), bi = load_step(t.b + half + bin);
                    step_lanes blr = load_step(b_left + bin), bli = load_step(b_left + half + bin);
                    step_lanes brr = load_step(b_right + bin), bri = load_step(b_right + half + bin);
                    add_complex_step(blr, bli, br, bi, lr, li);
                    add_complex_step(brr, bri, br, bi, rr, ri);
                    store_step(b_left + bin, blr);
                    store_step(b_left + half + bin, bli);
                    store_step(b_right + bin, brr);
                    store_step(b_right + half + bin, bri);
                }
            }
        }
        // The scales lie after the words: the next source's too.
        for (size_t line = 0; line < size_t(whole / lane_count) * scale_bytes; line += 64)
            __builtin_prefetch(next + scales_at + line);
    }
    // Bins past the last whole group (no block length in use has any), with
    // the same operations in the same order as the groups above.
    for (int c = whole; c < half; ++c) {
        const size_t at = filter_offset + size_t(c / lane_count) * group_bytes + size_t(c % lane_count) * 4;
        const size_t scale_at = scales + size_t(c / lane_count) * scale_bytes;
        float* const slot[4] = {a_left, a_right, b_left, b_right};
        for (int k = 0; k < count; ++k) {
            const vellamund_binaural_compact_term& t = terms[k];
            const std::int32_t wl = read_word(t.filter + at), wr = read_word(t.filter + at + right_words);
            const float sl = t.gain * read_scale(t.filter + scale_at) * 65536.0f;
            const float sr = t.gain * read_scale(t.filter + scale_at + 4) * 65536.0f;
            const float lr = real_part(wl) * sl, li = imaginary_part(wl) * sl;
            const float rr = real_part(wr) * sr, ri = imaginary_part(wr) * sr;
            for (int s = 0; s < (two_frames ? 4 : 2); ++s) {
                const float xr = s < 2 ? t.a[c] : t.b[c], xi = s < 2 ? t.a[c + half] : t.b[c + half];
                const float hr = s % 2 == 0 ? lr : rr, hi = s % 2 == 0 ? li : ri;
                float re = slot[s][c], im = slot[s][c + half];
                re = multiply_add(xr, hr, re);
                re = multiply_add(-xi, hi, re);
                im = multiply_add(xr, hi, im);
                im = multiply_add(xi, hr, im);
                slot[s][c] = re;
                slot[s][c + half] = im;
            }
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
}

// Partition j of every filter (filter_offset + j partitions on) into slot
// (first + j) mod partitions of each line, partition by partition.
template <bool two_frames>
__attribute__((always_inline)) inline void add_compact_lines(const vellamund_binaural_compact_term* terms, int count,
                                                             size_t filter_offset, int partitions, int first,
                                                             float* a_left, float* a_right, float* b_left,
                                                             float* b_right, int n) {
    const size_t stride = size_t(partition_bytes(n));
    for (int j = 0; j < partitions; ++j) {
        const size_t at = size_t((first + j) % partitions) * size_t(n);
        add_compact_products<two_frames>(terms, count, filter_offset + size_t(j) * stride, a_left + at, a_right + at,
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
#undef load_step
#undef store_step
#undef load_step_words
#undef real_step
#undef imaginary_step
#undef load_lanes
#undef store_lanes

}  // namespace

extern const vellamund_binaural_kernels binaural_kernels = {add_products_sources, compact_filter, add_products_compact,
                                                            add_products_compact_single};

}  // namespace VLM_KERNEL_NAMESPACE
