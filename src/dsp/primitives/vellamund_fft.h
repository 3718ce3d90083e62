// Fixed-size FFT object. Conventions every user relies on:
//   forward  X[m] = sum_j x[j] e^(-2 pi i j m / n)        (unscaled)
//   inverse  x[j] = (1/n) sum_m X[m] e^(+2 pi i j m / n)
// Forward transforms of real input give the full n-bin spectrum (bin n-m is
// the conjugate of bin m). All buffers and plans are made at construction;
// the transform calls allocate nothing and take no lock. One object serves
// one thread at a time (its scratch buffers are shared by its calls).
#pragma once

#include "dsp/primitives/vellamund_dsp.h"

#include <mutex>

// FFTW's planner (making and destroying plans) shares global state and is
// not thread-safe; executing plans is. Every FFTW user in the process makes
// and destroys its plans under this lock.
std::mutex& vellamund_fft_planner_mutex();

class vellamund_fft {
public:
    // n is a power of two (another value is rounded down to one, as the
    // transform order is the integer part of log2 n). real selects a
    // real-input object, used only with forward_real; every member works on
    // either kind.
    vellamund_fft(int n, bool real);
    ~vellamund_fft();
    vellamund_fft(const vellamund_fft&) = delete;
    vellamund_fft& operator=(const vellamund_fft&) = delete;

    // Copies count (<= n) real samples into the input scratch and writes the
    // n-bin spectrum of the whole scratch to dst. Scratch samples beyond count
    // keep what earlier calls left there (zeros after construction): a user
    // transforming inputs of varying length calls clear_input_scratch after
    // the longer ones. The last argument is the object's size.
    void forward_real_to_complex(const float* src, int count, dsp_complex* dst, int n);
    // The same spectrum, computed by the real transform and expanded.
    void forward_real(const float* src, int count, dsp_complex* dst, int n);
    // dst = forward transform of the n complex elements of src; count is not
    // used. src and dst may be the same buffer.
    void forward_complex(const dsp_complex* src, int count, dsp_complex* dst);
    // acc[i] += real part of the inverse of src, for i < count. src is unchanged.
    void inverse_overlap_add(const dsp_complex* src, float* acc, int count);
    // dst[i] = real part of the inverse of src, for i < count.
    void inverse_real(const dsp_complex* src, float* dst, int count);
    // dst[i] += inverse of src (complex), for i < count.
    void inverse_accumulate_complex(const dsp_complex* src, dsp_complex* dst, int count);
    // Sets the n samples of the input scratch to 0.
    void clear_input_scratch();
    // Placeholder member with the transforms' shape; does nothing.
    void empty_method(const float* src, int count, dsp_complex* dst, int n);

    int size() const { return n_; }
    bool is_real() const { return real_; }

private:
    void expand_half_spectrum(dsp_complex* dst) const;
    void inverse_to_real_scratch(const dsp_complex* src);

    void release();

    int n_;
    bool real_;
    // Shared by every object of size n (made once per process, never freed)
    // and run on this object's arrays.
    void* forward_plan = nullptr;            // complex forward, work_in_ -> work_out_
    void* inverse_plan = nullptr;            // complex inverse, work_in_ -> complex_scratch_
    void* real_forward_plan = nullptr;       // input_scratch_ -> half_spectrum_
    void* real_inverse_plan = nullptr;       // half_spectrum_ -> real_output_
    float* input_scratch = nullptr;          // n
    float* real_output = nullptr;            // n + 2
    dsp_complex* half_spectrum = nullptr;    // n / 2 + 1
    dsp_complex* complex_scratch = nullptr;  // n
    dsp_complex* work_in = nullptr;          // n
    dsp_complex* work_out = nullptr;         // n
};
