/*
 * Vector routines over float, int16, double and complex arrays of n elements: allocation, copy and
 * fill, real and complex arithmetic, format and channel-layout conversion, statistics and
 * decibels. Buffers come from aligned_block, 64-byte aligned, out of the chunk heap or, under the
 * address sanitizer, the C heap, and go back through dsp_free. A thread-local countdown lets a
 * test make one allocation throw. The complex products and the sum of squares call per-level
 * kernels chosen at each call; everything else is plain loops. Stereo is planar: channel 0 in [0,
 * n), channel 1 in [n, 2n).
 */
#include "dsp/primitives/vellamund_dsp.h"

#include "dsp/primitives/vellamund_fft.h"
#include "base/vellamund_constants.h"
#include "dsp/primitives/vellamund_chunk_heap.h"
#include "dsp/primitives/vellamund_dsp_kernels.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// Loops are written plainly so that -O3 vectorises them. dst may equal a
// source in the element-wise functions, so only the accumulating kernels,
// whose callers never alias, promise no aliasing with __restrict.

namespace {

// Serves both as the alignment passed to aligned_alloc and as the unit that block sizes are
// rounded up to.
constexpr size_t alignment = 64;

// Successful allocations left before an injected failure; negative: none.
thread_local int allocations_before_failure = -1;

void* aligned_block(int n, size_t element_size) {
    if (n <= 0) return nullptr;
    // The countdown is post-decremented. Armed at 2, two calls succeed (2 to 1, then 1 to 0) and
    // the third throws, leaving -1. So each arming makes exactly one allocation fail.
    if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) throw std::bad_alloc();
    size_t bytes = static_cast<size_t>(n) * element_size;
    // Rounds up to whole 64-byte units, as std::aligned_alloc requires of its size: 10 floats, 40
    // bytes, become 64.
    bytes = (bytes + alignment - 1) / alignment * alignment;
#if VLM_BUFFERS_ON_C_HEAP
    void* p = std::aligned_alloc(alignment, bytes);
    // Callers write their buffers at once: a null block must never reach them.
    if (p == nullptr) throw std::bad_alloc();
    return p;
#else
    return vellamund_chunk_heap::allocate(bytes);  // throws rather than return null
#endif
}

// The single-precision value of 1/32768 as the interleaved 16-bit path has
// always written it; it is not exactly 2^-15 and callers' levels depend on it.
constexpr float short_range_inverse = 3.0518e-5f;
constexpr float short_range = 32768.0f;

// Rounds to nearest, ties to even, for |v| < 2^22 under the default rounding
// mode; unlike nearbyintf it vectorises without SSE4.1.
inline float round_half_even(float v) {
    // At magnitude 1.5 * 2^23 a float's step is 1, so the add rounds the fraction away and the
    // subtraction restores the scale. 2.5 becomes 12582914.5, rounds to 12582914, then gives 2;
    // 3.5 gives 4.
    const float magic = 12582912.0f;  // 1.5 * 2^23
    return (v + magic) - magic;
}

// Clamps to the 16-bit range; NaN becomes 0.
inline float clamp_short_range(float v) {
    v = v < -32768.0f ? -32768.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    // Only NaN compares unequal to itself. Both comparisons above are false for NaN, so it reaches
    // this test unchanged.
    return v == v ? v : 0.0f;
}

}  // namespace

void dsp_initialize() {
    // The kit's only process-wide state is FFTW's planner: asking for the
    // planner lock once here makes the planner safe for concurrent use before
    // any audio object is built.
    static std::once_flag once;
    // std::call_once makes concurrent first callers wait until the running call returns, so no
    // caller continues before it has finished.
    std::call_once(once, [] { vellamund_fft_planner_mutex(); });
}

// ---- allocation, copying and filling -------------------------------------

float* dsp_malloc_float(int n) { return static_cast<float*>(aligned_block(n, sizeof(float))); }
int16_t* dsp_malloc_short(int n) { return static_cast<int16_t*>(aligned_block(n, sizeof(int16_t))); }
dsp_complex* dsp_malloc_complex(int n) { return static_cast<dsp_complex*>(aligned_block(n, sizeof(dsp_complex))); }
// Takes blocks from any of the dsp_malloc functions. Under the sanitizer they came from
// aligned_alloc, whose blocks std::free releases.
void dsp_free(void* p) {
#if VLM_BUFFERS_ON_C_HEAP
    std::free(p);
#else
    vellamund_chunk_heap::release(p);
#endif
}
// Any negative count disarms the countdown; zero makes the next counted allocation throw.
void dsp_fail_allocation_after(int count) { allocations_before_failure = count < 0 ? -1 : count; }
// Lets allocations made outside aligned_block share the same one-shot countdown.
void dsp_count_allocation() {
    if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) throw std::bad_alloc();
}

// Non-positive n copies nothing. memcpy assumes the ranges do not overlap; dsp_move accepts
// overlap.
void dsp_copy(const float* src, float* dst, int n) {
    if (n > 0) std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(n));
}
void dsp_copy_short(const int16_t* src, int16_t* dst, int n) {
    if (n > 0) std::memcpy(dst, src, sizeof(int16_t) * static_cast<size_t>(n));
}
void dsp_move(const float* src, float* dst, int n) {
    if (n > 0) std::memmove(dst, src, sizeof(float) * static_cast<size_t>(n));
}
void dsp_move_complex(const dsp_complex* src, dsp_complex* dst, int n) {
    if (n > 0) std::memmove(dst, src, sizeof(dsp_complex) * static_cast<size_t>(n));
}
void dsp_set(float* dst, float value, int n) {
    for (int i = 0; i < n; ++i) dst[i] = value;
}
void dsp_set_complex(dsp_complex* dst, dsp_complex value, int n) {
    for (int i = 0; i < n; ++i) dst[i] = value;
}
void dsp_zero(float* p, int n) {
    if (n > 0) std::memset(p, 0, sizeof(float) * static_cast<size_t>(n));
}
void dsp_zero_short(int16_t* p, int n) {
    if (n > 0) std::memset(p, 0, sizeof(int16_t) * static_cast<size_t>(n));
}
void dsp_zero_complex(dsp_complex* p, int n) {
    if (n > 0) std::memset(p, 0, sizeof(dsp_complex) * static_cast<size_t>(n));
}
void dsp_zero_double(double* p, int n) {
    if (n > 0) std::memset(p, 0, sizeof(double) * static_cast<size_t>(n));
}

void dsp_shift_left(float* data, int k, int n) {
    // Drops the first k values and zero-fills the k freed at the end: [1,2,3,4] with k 1 becomes
    // [2,3,4,0]. A k above n clears everything; a negative k does nothing.
    if (n <= 0 || k < 0) return;
    if (k > n) k = n;
    // The source and destination ranges overlap here, hence memmove.
    dsp_move(data + k, data, n - k);
    dsp_zero(data + (n - k), k);
}
void dsp_shift_left_complex(dsp_complex* data, int k, int n) {
    if (n <= 0 || k < 0) return;
    if (k > n) k = n;
    dsp_move_complex(data + k, data, n - k);
    dsp_zero_complex(data + (n - k), k);
}

// ---- real arithmetic ------------------------------------------------------

void dsp_add(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] + b[i];
}
void dsp_add_in_place(const float* src, float* acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] += src[i];
}
void dsp_add_scalar_in_place(float* data, float value, int n) {
    for (int i = 0; i < n; ++i) data[i] += value;
}
void dsp_subtract(const float* a, const float* b, float* dst, int n) {
    // The result is b minus a: the first argument is subtracted from the second.
    // dsp_subtract_complex uses the same order.
    for (int i = 0; i < n; ++i) dst[i] = b[i] - a[i];
}
void dsp_subtract_in_place(const float* src, float* acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] -= src[i];
}
void dsp_subtract_scalar(const float* src, float* dst, float value, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i] - value;
}
void dsp_subtract_scalar_in_place(float* data, float value, int n) {
    for (int i = 0; i < n; ++i) data[i] -= value;
}
void dsp_multiply(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] * b[i];
}
void dsp_multiply_in_place(const float* src, float* acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] *= src[i];
}
void dsp_multiply_scalar(const float* src, float* dst, float value, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i] * value;
}
void dsp_multiply_scalar_in_place(float* data, float value, int n) {
    for (int i = 0; i < n; ++i) data[i] *= value;
}
void dsp_divide(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] / b[i];
}
void dsp_divide_scalar(const float* src, float* dst, float value, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i] / value;
}
void dsp_divide_scalar_in_place(float* data, float value, int n) {
    for (int i = 0; i < n; ++i) data[i] /= value;
}
void dsp_divide_scalar_reversed(const float* src, float* dst, float value, int n) {
    for (int i = 0; i < n; ++i) dst[i] = value / src[i];
}
void dsp_add_product_scalar(const float* __restrict src, float value, float* __restrict acc, const void* /*scratch*/,
                            int n) {
    for (int i = 0; i < n; ++i) acc[i] += src[i] * value;
}
void dsp_dot_product(const float* a, const float* b, float* result, int n) {
    // Four double partial sums: accurate over long vectors and still pipelined.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int i = 0;
    // Each lane sums every fourth product, so the four chains run independently. With n = 6, the
    // lanes take products 0 to 3 and the tail loop adds products 4 and 5 to s0.
    for (; i + 4 <= n; i += 4) {
        s0 += static_cast<double>(a[i]) * b[i];
        s1 += static_cast<double>(a[i + 1]) * b[i + 1];
        s2 += static_cast<double>(a[i + 2]) * b[i + 2];
        s3 += static_cast<double>(a[i + 3]) * b[i + 3];
    }
    for (; i < n; ++i) s0 += static_cast<double>(a[i]) * b[i];
    *result = static_cast<float>((s0 + s1) + (s2 + s3));
}

// ---- complex arithmetic ---------------------------------------------------

void dsp_add_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i].re = a[i].re + b[i].re;
        dst[i].im = a[i].im + b[i].im;
    }
}
void dsp_add_complex_in_place(const dsp_complex* src, dsp_complex* acc, int n) {
    for (int i = 0; i < n; ++i) {
        acc[i].re += src[i].re;
        acc[i].im += src[i].im;
    }
}
void dsp_subtract_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i].re = b[i].re - a[i].re;
        dst[i].im = b[i].im - a[i].im;
    }
}
void dsp_subtract_complex_in_place(const dsp_complex* src, dsp_complex* acc, int n) {
    for (int i = 0; i < n; ++i) {
        acc[i].re -= src[i].re;
        acc[i].im -= src[i].im;
    }
}
// The spectral products are the renderers' hottest loops: kernels of each
// instruction-set level.
void dsp_multiply_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n) {
    // The table of the level in force is looked up on each call, so vellamund_set_cpu_level takes
    // effect from the next call.
    VLM_KERNELS(dsp_kernels).multiply_complex(a, b, dst, n);
}
void dsp_multiply_complex_in_place(const dsp_complex* src, dsp_complex* acc, int n) {
    // Passes acc as both the second factor and the destination, giving acc = src * acc.
    dsp_multiply_complex(src, acc, acc, n);
}
void dsp_multiply_complex_scalar(const dsp_complex* src, dsp_complex* dst, dsp_complex value, int n) {
    const float vr = value.re, vi = value.im;
    for (int i = 0; i < n; ++i) {
        const float sr = src[i].re, si = src[i].im;
        dst[i].re = sr * vr - si * vi;
        dst[i].im = sr * vi + si * vr;
    }
}
void dsp_multiply_complex_scalar_in_place(dsp_complex* data, dsp_complex value, int n) {
    dsp_multiply_complex_scalar(data, data, value, n);
}
void dsp_divide_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
        // Multiplies a by the conjugate of b and divides by |b|^2. With a = 1 and b = i, d is 1
        // and the result is -i. A zero b gives d = 0, and the divisions yield infinities or NaN.
        const float d = br * br + bi * bi;
        dst[i].re = (ar * br + ai * bi) / d;
        dst[i].im = (ai * br - ar * bi) / d;
    }
}
void dsp_divide_complex_in_place(const dsp_complex* src, dsp_complex* acc, int n) {
    // The argument order makes the result acc divided by src.
    dsp_divide_complex(acc, src, acc, n);
}
void dsp_divide_complex_scalar(const dsp_complex* src, dsp_complex* dst, dsp_complex value, int n) {
    const float vr = value.re, vi = value.im;
    // The divisor's squared magnitude is formed once, outside the loop.
    const float d = vr * vr + vi * vi;
    for (int i = 0; i < n; ++i) {
        const float sr = src[i].re, si = src[i].im;
        dst[i].re = (sr * vr + si * vi) / d;
        dst[i].im = (si * vr - sr * vi) / d;
    }
}
void dsp_divide_complex_scalar_in_place(dsp_complex* data, dsp_complex value, int n) {
    dsp_divide_complex_scalar(data, data, value, n);
}
void dsp_add_product_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* acc, const void* /*scratch*/,
                             int n) {
    VLM_KERNELS(dsp_kernels).add_product_complex(a, b, acc, n);
}
void dsp_real_to_complex(const float* re, const float* im, dsp_complex* dst, int n) {
    for (int i = 0; i < n; ++i) {
        // A null re or im pointer fills that part with zeros instead of being read.
        dst[i].re = re ? re[i] : 0.0f;
        dst[i].im = im ? im[i] : 0.0f;
    }
}
void dsp_complex_to_real(const dsp_complex* src, float* re, float* im, int n) {
    if (re) dsp_real_part(src, re, n);
    if (im) dsp_imag_part(src, im, n);
}
void dsp_real_part(const dsp_complex* src, float* re, int n) {
    for (int i = 0; i < n; ++i) re[i] = src[i].re;
}
void dsp_imag_part(const dsp_complex* src, float* im, int n) {
    for (int i = 0; i < n; ++i) im[i] = src[i].im;
}
void dsp_magnitude_complex(const dsp_complex* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::sqrt(src[i].re * src[i].re + src[i].im * src[i].im);
}
void dsp_magnitude(const float* re, const float* im, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
}
void dsp_phase(const dsp_complex* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::atan2(src[i].im, src[i].re);
}
void dsp_polar_to_complex(const float* magnitude, const float* phase, dsp_complex* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const float m = magnitude[i], p = phase[i];
        dst[i].re = m * std::cos(p);
        dst[i].im = m * std::sin(p);
    }
}
void dsp_replace_complex_zeros(dsp_complex* data, int n) {
    for (int i = 0; i < n; ++i) {
        // Only bins whose two parts are both exactly zero are replaced. The new squared magnitude,
        // 1e-14, is a normal float, so dsp_divide_complex by such a bin gets a nonzero d.
        if (data[i].re == 0.0f && data[i].im == 0.0f) {
            data[i].re = 1e-7f;
            data[i].im = 0.0f;
        }
    }
}
void dsp_mirror_conjugate(dsp_complex* data, int n) {
    // Rebuilds the upper half of a conjugate-symmetric spectrum from its lower bins. n counts bins
    // 0 to N/2 of an N-point transform, and the array must hold 2n - 2 entries. With n = 5 (N =
    // 8), entries 5, 6 and 7 become the conjugates of 3, 2 and 1.
    for (int i = 0; i < n - 2; ++i) {
        data[n + i].re = data[n - 2 - i].re;
        data[n + i].im = -data[n - 2 - i].im;
    }
}

// ---- conversions and channel layout ---------------------------------------

void dsp_convert_short_to_float(const int16_t* src, float* dst, int n) {
    const float scale = 1.0f / 32768.0f;  // exactly 2^-15
    // -32768 maps to exactly -1.0 and 32767 to about 0.99997.
    for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * scale;
}
void dsp_convert_float_to_short(const float* src, int16_t* dst, int n) {
    for (int i = 0; i < n; ++i) {
        // Rounding before clamping: the rounding trick is exact below 2^22,
        // and anything larger is clamped away.
        const float v = clamp_short_range(round_half_even(src[i] * short_range));
        // Examples: 0.5 gives 16384, 1.0 gives 32768 clamped to 32767, -1.0 gives -32768, and NaN
        // gives 0.
        dst[i] = static_cast<int16_t>(static_cast<int>(v));
    }
}
void dsp_convert_float_to_double(const float* src, double* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<double>(src[i]);
}
void dsp_convert_double_to_float(const double* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}
void dsp_scale_to_short_range(float* data, int n) { dsp_multiply_scalar_in_place(data, short_range, n); }
// Uses the interleaved path's constant, not the exact 2^-15 of dsp_convert_short_to_float, so the
// two scalings differ slightly.
void dsp_scale_from_short_range(float* data, int n) { dsp_multiply_scalar_in_place(data, short_range_inverse, n); }
// src holds n interleaved stereo pairs, 2n samples with left first. dst receives the n left
// samples, then the n right ones.
void dsp_deinterleave_short_to_float(const int16_t* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<float>(src[2 * i]) * short_range_inverse;
        dst[n + i] = static_cast<float>(src[2 * i + 1]) * short_range_inverse;
    }
}
void dsp_deinterleave_float(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = src[2 * i];
        dst[n + i] = src[2 * i + 1];
    }
}
void dsp_deinterleave_double_to_float(const double* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<float>(src[2 * i]);
        dst[n + i] = static_cast<float>(src[2 * i + 1]);
    }
}
void dsp_interleave_float_to_short(const float* src, int16_t* dst, int n) {
    // Truncation toward zero is this path's behaviour; clamping first keeps
    // loud or non-finite samples from wrapping around (the cast of an
    // out-of-range float is undefined).
    for (int i = 0; i < n; ++i) {
        // Example of the truncation: 0.99999 scales to about 32767.67 and is stored as 32767.
        const float l = clamp_short_range(src[i] * short_range);
        const float r = clamp_short_range(src[n + i] * short_range);
        dst[2 * i] = static_cast<int16_t>(static_cast<int>(l));
        dst[2 * i + 1] = static_cast<int16_t>(static_cast<int>(r));
    }
}
void dsp_interleave_float(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[n + i];
    }
}
void dsp_interleave_float_to_double(const float* src, double* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[2 * i] = static_cast<double>(src[i]);
        dst[2 * i + 1] = static_cast<double>(src[n + i]);
    }
}
void dsp_sum_channels_scaled(float* data, float gain, int n) {
    // Writes the scaled sum into the first channel only; the second half of data keeps its old
    // values.
    for (int i = 0; i < n; ++i) data[i] = (data[i] + data[n + i]) * gain;
}
void dsp_duplicate_channel_scaled(float* data, float gain, int n) {
    if (n <= 0) return;
    // Copies channel 0 into channel 1, then scales all 2n samples, so data must hold 2n floats.
    dsp_copy(data, data + n, n);
    dsp_multiply_scalar_in_place(data, gain, 2 * n);
}
void dsp_planar_channel_pointers(float* data, float** pointers, int channels, int n) {
    // A non-positive n makes every pointer equal to data.
    for (int c = 0; c < channels; ++c) pointers[c] = data + static_cast<size_t>(c) * (n > 0 ? n : 0);
}
void dsp_gather_channels(const float* const* channels, float* dst, int channel_count, int n) {
    // dst receives the channels one after another, channel c starting at offset c * n.
    for (int c = 0; c < channel_count; ++c) dsp_copy(channels[c], dst + static_cast<size_t>(c) * n, n);
}

// ---- statistics and element-wise maths ------------------------------------

double dsp_sum_of_squares(const float* src, int n) { return VLM_KERNELS(dsp_kernels).sum_of_squares(src, n); }

float dsp_mean(const float* src, int n) {
    if (n <= 0) return 0.0f;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += src[i];
        s1 += src[i + 1];
        s2 += src[i + 2];
        s3 += src[i + 3];
    }
    for (; i < n; ++i) s0 += src[i];
    // An n of 0 or less returns 0. Otherwise four double lanes are summed as in dsp_dot_product,
    // then divided by n.
    return static_cast<float>(((s0 + s1) + (s2 + s3)) / n);
}
float dsp_max(const float* src, int n) {
    // An n of 0 or less returns the start value: -FLT_MAX here, FLT_MAX in dsp_min. A NaN element
    // loses every comparison, so it never replaces m.
    float m = -FLT_MAX;
    for (int i = 0; i < n; ++i) m = src[i] > m ? src[i] : m;
    return m;
}
float dsp_min(const float* src, int n) {
    float m = FLT_MAX;
    for (int i = 0; i < n; ++i) m = src[i] < m ? src[i] : m;
    return m;
}
void dsp_max_every(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] > b[i] ? a[i] : b[i];
}
void dsp_abs(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::fabs(src[i]);
}
void dsp_square(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i] * src[i];
}
void dsp_square_in_place(float* data, int n) { dsp_square(data, data, n); }
void dsp_sqrt_in_place(float* data, int n) {
    for (int i = 0; i < n; ++i) data[i] = std::sqrt(data[i]);
}
void dsp_log10(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::log10(src[i]);
}
void dsp_log10_in_place(float* data, int n) { dsp_log10(data, data, n); }
void dsp_sin_cos(const float* src, float* sin_dst, float* cos_dst, int n) {
    for (int i = 0; i < n; ++i) {
        const float x = src[i];
        sin_dst[i] = std::sin(x);
        cos_dst[i] = std::cos(x);
    }
}
void dsp_tanh(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::tanh(src[i]);
}
void dsp_pow(const float* base, const float* exponent, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::pow(base[i], exponent[i]);
}
void dsp_pow_base(const float* src, float* dst, float base, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::pow(base, src[i]);
}
void dsp_pow_base_in_place(float* data, float base, int n) { dsp_pow_base(data, data, base, n); }
void dsp_hann_window_in_place(float* data, int n) {
    // A single-point window has no defined shape (the formula divides by
    // zero); it is left unchanged.
    if (n < 2) return;
    // The window is symmetric and zero at both ends, reaching 1 in the middle for odd n. For n = 5
    // the step is 2π/4, and k = 0, 1, 2 give weights 0, 0.5 and 1.
    const double step = 2.0 * vellamund_pi / (n - 1);
    for (int k = 0; k <= (n - 1) / 2; ++k) {
        const float w = static_cast<float>(0.5 - 0.5 * std::cos(step * k));
        data[k] *= w;
        // Each weight is computed once and applied to both mirrored positions. The test keeps odd
        // n's middle sample from being scaled twice.
        if (n - 1 - k != k) data[n - 1 - k] *= w;
    }
}
float dsp_min_scalar(float a, float b) { return a < b ? a : b; }
float dsp_max_scalar(float a, float b) { return a > b ? a : b; }

// ---- decibels ---------------------------------------------------------------

void dsp_abs_to_db(const float* src, float* dst, int n) {
    // A zero sample gives log10(0), which is negative infinity, so its level is negative infinity
    // decibels.
    for (int i = 0; i < n; ++i) dst[i] = std::log10(std::fabs(src[i])) * 20.0f;
}
void dsp_amplitude_to_db(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::log10(src[i]) * 20.0f;
}
void dsp_complex_abs_to_db(const dsp_complex* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const float m = std::sqrt(src[i].re * src[i].re + src[i].im * src[i].im);
        dst[i] = std::log10(m) * 20.0f;
    }
}
void dsp_power_to_db_in_place(float* data, int n) {
    // Power uses 10 log10 and amplitude 20 log10. dsp_db_to_power_in_place inverts this with
    // 10^(x/10).
    for (int i = 0; i < n; ++i) data[i] = std::log10(data[i]) * 10.0f;
}
void dsp_db_to_power_in_place(float* data, int n) {
    for (int i = 0; i < n; ++i) data[i] = std::pow(10.0f, data[i] / 10.0f);
}
void dsp_db_to_amplitude(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::pow(10.0f, src[i] / 20.0f);
}
void dsp_db_to_amplitude_in_place(float* data, int n) { dsp_db_to_amplitude(data, data, n); }
void dsp_power_spectrum_db(const dsp_complex* x, float* dst, int n) {
    if (n <= 0) return;
    // The square of the length is formed in 64 bits: in 32 it overflows from n = 46341.
    const float norm = 1.0f / static_cast<float>(static_cast<int64_t>(n) * n);
    for (int i = 0; i < n; ++i) {
        const float p = x[i].re * x[i].re + x[i].im * x[i].im;
        dst[i] = std::log10(p * norm) * 10.0f;
    }
}

// ---- scalars ----------------------------------------------------------------

float dsp_db_to_gain(float x) { return std::exp(x * 0.115129255f); }
// 8.685889 is 20/ln(10), so this returns 20 log10(x). dsp_db_to_gain uses the inverse factor
// ln(10)/20 with exp: 6 dB gives about 1.995.
float dsp_gain_to_db(float x) { return std::log(x) * 8.685889f; }
// n & (n - 1) clears the lowest set bit, so it is zero only when one bit is set. 8 passes; 12
// fails, since 1100 & 1011 is 1000.
bool dsp_is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }
int dsp_next_power_of_two(int n) {
    // Integer form of 2^ceil(log2 n); the floating-point form rounds 2^29 up to 2^30.
    if (n <= 0 || n > (1 << 30)) return 0;
    // Doubles from 1 until it reaches n: 5 gives 8, 8 gives 8 and 1 gives 1. The guard returns 0
    // above 2^30, where one more doubling would overflow int.
    int p = 1;
    while (p < n) p <<= 1;
    return p;
}
bool dsp_is_integer_ratio(int a, int b, int c) {
    // 48000 x 1024 already fits in 32 bits, but larger rates and frame counts
    // overflow there; 64 bits hold every product of two ints.
    if (b == 0) return false;
    // True when a * c / b is a whole number: 44100 * 480 / 48000 is 441, so true. A b of 0 returns
    // false before the modulo.
    return (static_cast<int64_t>(a) * c) % b == 0;
}
