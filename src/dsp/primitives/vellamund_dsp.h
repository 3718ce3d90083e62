// Vector operations on sample buffers: allocation, element-wise real and
// complex arithmetic, sample-format conversion, statistics, windows and
// decibel helpers. Every stage of the engine works through these functions,
// so the argument orders below hold everywhere:
//   two operands              (a, b, dst, n)    -- dsp_subtract gives b - a
//   in-place accumulation     (src, acc, n)     -- acc is updated
//   scalar, in place          (data, value, n)
//   scalar, into destination  (src, dst, value, n)
// Counts are signed element counts (a complex element counts once); n <= 0
// does nothing. Multi-channel buffers are planar unless a function says
// otherwise. No function keeps state, checks pointers or reports errors, and
// all of them may run on any number of threads at once.
#pragma once

#include <cstdint>

struct dsp_complex {
    float re;
    float im;
};

// One-time initialisation of the signal kit, run by the library start-up under
// its process-wide mutex and flag. Idempotent and thread-safe on its own too.
void dsp_initialize();

// ---- allocation, copying and filling -------------------------------------
// Blocks are 64-byte aligned, uninitialised, and go back through dsp_free
// (never the C heap; they come from vellamund_chunk_heap, or from the C heap
// under the address sanitizer). n <= 0 returns null; an exhausted heap throws
// std::bad_alloc, which the C interface reports as VLM_ERROR_DATA_NULL, so a
// result is never null for n > 0.
float* dsp_malloc_float(int n);
int16_t* dsp_malloc_short(int n);
dsp_complex* dsp_malloc_complex(int n);
void dsp_free(void* p);  // null is ignored

// For tests of the out-of-memory paths: on the calling thread, the allocation
// after `count` more successful ones fails (as an exhausted heap would), once.
// A negative count switches this off.
void dsp_fail_allocation_after(int count);
// For allocators that carve their blocks out of memory of their own: counts
// one allocation as above, throwing std::bad_alloc where the one made
// failing is reached.
void dsp_count_allocation();

void dsp_copy(const float* src, float* dst, int n);  // ranges must not overlap
void dsp_copy_short(const int16_t* src, int16_t* dst, int n);
void dsp_move(const float* src, float* dst, int n);  // overlap allowed
void dsp_move_complex(const dsp_complex* src, dsp_complex* dst, int n);
void dsp_set(float* dst, float value, int n);
void dsp_set_complex(dsp_complex* dst, dsp_complex value, int n);
void dsp_zero(float* p, int n);
void dsp_zero_short(int16_t* p, int n);
void dsp_zero_complex(dsp_complex* p, int n);
void dsp_zero_double(double* p, int n);
// data[0..n-k) = old data[k..n), then data[n-k..n) = 0.
void dsp_shift_left(float* data, int k, int n);
void dsp_shift_left_complex(dsp_complex* data, int k, int n);

// ---- real arithmetic ------------------------------------------------------
void dsp_add(const float* a, const float* b, float* dst, int n);  // a + b
void dsp_add_in_place(const float* src, float* acc, int n);       // acc += src
void dsp_add_scalar_in_place(float* data, float value, int n);
void dsp_subtract(const float* a, const float* b, float* dst, int n);  // b - a
void dsp_subtract_in_place(const float* src, float* acc, int n);       // acc -= src
void dsp_subtract_scalar(const float* src, float* dst, float value, int n);
void dsp_subtract_scalar_in_place(float* data, float value, int n);
void dsp_multiply(const float* a, const float* b, float* dst, int n);
void dsp_multiply_in_place(const float* src, float* acc, int n);
void dsp_multiply_scalar(const float* src, float* dst, float value, int n);
void dsp_multiply_scalar_in_place(float* data, float value, int n);
void dsp_divide(const float* a, const float* b, float* dst, int n);  // a / b
void dsp_divide_scalar(const float* src, float* dst, float value, int n);
void dsp_divide_scalar_in_place(float* data, float value, int n);
void dsp_divide_scalar_reversed(const float* src, float* dst, float value, int n);  // value / src
// acc += src * value; scratch is not used.
void dsp_add_product_scalar(const float* src, float value, float* acc, const void* scratch, int n);
void dsp_dot_product(const float* a, const float* b, float* result, int n);

// ---- complex arithmetic ---------------------------------------------------
void dsp_add_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n);
void dsp_add_complex_in_place(const dsp_complex* src, dsp_complex* acc, int n);
void dsp_subtract_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n);  // b - a
void dsp_subtract_complex_in_place(const dsp_complex* src, dsp_complex* acc, int n);             // acc -= src
void dsp_multiply_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n);
void dsp_multiply_complex_in_place(const dsp_complex* src, dsp_complex* acc, int n);
void dsp_multiply_complex_scalar(const dsp_complex* src, dsp_complex* dst, dsp_complex value, int n);
void dsp_multiply_complex_scalar_in_place(dsp_complex* data, dsp_complex value, int n);
void dsp_divide_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* dst, int n);  // a / b
void dsp_divide_complex_in_place(const dsp_complex* src, dsp_complex* acc, int n);             // acc /= src
void dsp_divide_complex_scalar(const dsp_complex* src, dsp_complex* dst, dsp_complex value, int n);
void dsp_divide_complex_scalar_in_place(dsp_complex* data, dsp_complex value, int n);
// acc += a * b; scratch is not used.
void dsp_add_product_complex(const dsp_complex* a, const dsp_complex* b, dsp_complex* acc, const void* scratch, int n);
// A null re or im reads as zeros.
void dsp_real_to_complex(const float* re, const float* im, dsp_complex* dst, int n);
// A null re or im is skipped.
void dsp_complex_to_real(const dsp_complex* src, float* re, float* im, int n);
void dsp_real_part(const dsp_complex* src, float* re, int n);
void dsp_imag_part(const dsp_complex* src, float* im, int n);
void dsp_magnitude_complex(const dsp_complex* src, float* dst, int n);
void dsp_magnitude(const float* re, const float* im, float* dst, int n);
void dsp_phase(const dsp_complex* src, float* dst, int n);  // atan2(im, re)
void dsp_polar_to_complex(const float* magnitude, const float* phase, dsp_complex* dst, int n);
// Elements equal to 0 + 0i (either sign of zero) become 1e-7 + 0i.
void dsp_replace_complex_zeros(dsp_complex* data, int n);
// For a spectrum whose first n bins are known, fills the conjugate-symmetric
// rest of its 2(n-1)-point form: X[n+i] = conj(X[n-2-i]) for i < n-2.
void dsp_mirror_conjugate(dsp_complex* data, int n);

// ---- conversions and channel layout (n counts frames) ---------------------
void dsp_convert_short_to_float(const int16_t* src, float* dst, int n);  // x 2^-15 exactly
// x 32768, rounded half to even, saturated; NaN gives 0.
void dsp_convert_float_to_short(const float* src, int16_t* dst, int n);
void dsp_convert_float_to_double(const float* src, double* dst, int n);
void dsp_convert_double_to_float(const double* src, float* dst, int n);
void dsp_scale_to_short_range(float* data, int n);    // x 32768
void dsp_scale_from_short_range(float* data, int n);  // x 3.0518e-5
// Interleaved stereo in, planar out: channel 0 in dst[0..n), channel 1 in dst[n..2n).
void dsp_deinterleave_short_to_float(const int16_t* src, float* dst, int n);  // x 3.0518e-5
void dsp_deinterleave_float(const float* src, float* dst, int n);
void dsp_deinterleave_double_to_float(const double* src, float* dst, int n);
// Planar stereo in, interleaved out. The 16-bit path truncates toward zero,
// saturates out-of-range values and writes 0 for NaN.
void dsp_interleave_float_to_short(const float* src, int16_t* dst, int n);
void dsp_interleave_float(const float* src, float* dst, int n);
void dsp_interleave_float_to_double(const float* src, double* dst, int n);
// Stereo to mono in place: data[i] = (data[i] + data[n+i]) * gain; channel 1 is left as it was.
void dsp_sum_channels_scaled(float* data, float gain, int n);
// Mono to stereo in place: data[n+i] = data[i], then all 2n values * gain.
void dsp_duplicate_channel_scaled(float* data, float gain, int n);
// pointers[c] = data + c * n for c < channels.
void dsp_planar_channel_pointers(float* data, float** pointers, int channels, int n);
// Copies n samples of each of the channels into one planar buffer.
void dsp_gather_channels(const float* const* channels, float* dst, int channel_count, int n);

// ---- statistics and element-wise maths ------------------------------------
float dsp_mean(const float* src, int n);  // 0 for n <= 0
float dsp_max(const float* src, int n);   // -FLT_MAX for n <= 0
float dsp_min(const float* src, int n);   // FLT_MAX for n <= 0
// Sum of the squares in double (0 for n <= 0): sample i goes into running
// sum i mod 16 (the samples past the last whole sixteen into sum 0), then
// t_k = sum k + sum (k + 8) and ((t0 + t4) + (t1 + t5)) + ((t2 + t6) +
// (t3 + t7)). The same at every instruction-set level.
double dsp_sum_of_squares(const float* src, int n);
void dsp_max_every(const float* a, const float* b, float* dst, int n);
void dsp_abs(const float* src, float* dst, int n);
void dsp_square(const float* src, float* dst, int n);
void dsp_square_in_place(float* data, int n);
void dsp_sqrt_in_place(float* data, int n);
void dsp_log10(const float* src, float* dst, int n);
void dsp_log10_in_place(float* data, int n);
void dsp_sin_cos(const float* src, float* sin_dst, float* cos_dst, int n);
void dsp_tanh(const float* src, float* dst, int n);
void dsp_pow(const float* base, const float* exponent, float* dst, int n);
void dsp_pow_base(const float* src, float* dst, float base, int n);  // base ^ src
void dsp_pow_base_in_place(float* data, float base, int n);
// Symmetric Hann window, 0.5 - 0.5 cos(2 pi k / (n - 1)): first and last values 0.
void dsp_hann_window_in_place(float* data, int n);
float dsp_min_scalar(float a, float b);  // a < b ? a : b
float dsp_max_scalar(float a, float b);  // a > b ? a : b

// ---- decibels ---------------------------------------------------------------
void dsp_abs_to_db(const float* src, float* dst, int n);                // 20 log10 |src|
void dsp_amplitude_to_db(const float* src, float* dst, int n);          // 20 log10 src
void dsp_complex_abs_to_db(const dsp_complex* src, float* dst, int n);  // 20 log10 |src|
void dsp_power_to_db_in_place(float* data, int n);                      // 10 log10 data
void dsp_db_to_power_in_place(float* data, int n);                      // 10 ^ (data / 10)
void dsp_db_to_amplitude(const float* src, float* dst, int n);          // 10 ^ (src / 20)
void dsp_db_to_amplitude_in_place(float* data, int n);
// dst = 10 log10((re^2 + im^2) / (n * n)): the power of an n-point transform
// normalised to its length. A bin of zero power gives -infinity.
void dsp_power_spectrum_db(const dsp_complex* x, float* dst, int n);

// ---- scalars ----------------------------------------------------------------
float dsp_db_to_gain(float x);  // 10^(x/20)
float dsp_gain_to_db(float x);  // 20 log10(x)
bool dsp_is_power_of_two(int n);
// Smallest power of two >= n (a power of two maps to itself); 0 for n <= 0 and
// for n above 2^30, which has no int power of two at or above it.
int dsp_next_power_of_two(int n);
// Whether a * c is a multiple of b (64-bit product; false for b = 0).
bool dsp_is_integer_ratio(int a, int b, int c);
