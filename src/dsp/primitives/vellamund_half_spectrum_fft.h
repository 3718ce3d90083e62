#pragma once

// Real transforms of size n (a power of two) in the packed half-spectrum
// form the spatial renderer works in: n/2 real parts followed by n/2
// imaginary parts, with the Nyquist bin's real value kept in the place of
// bin 0's imaginary part (both are zero-imaginary for a real signal).
// Halving the spectrum halves the multiply-accumulates and the memory of the
// prepared tables against full complex spectra; the convolution is the same.
//
// forward: X[m] = sum x[j] e^(-2 pi i j m / n), unscaled.
// inverse: x[j] = sum X[m] e^(+2 pi i j m / n), unscaled (callers fold 1/n
//          into their filters).
class vellamund_half_spectrum_fft {
public:
    explicit vellamund_half_spectrum_fft(int n);
    ~vellamund_half_spectrum_fft();
    vellamund_half_spectrum_fft(const vellamund_half_spectrum_fft&) = delete;
    vellamund_half_spectrum_fft& operator=(const vellamund_half_spectrum_fft&) = delete;

    // count samples of src (count <= n), zero-padded to n, into packed dst
    // (n floats).
    void forward(const float* src, int count, float* dst);
    // n samples of src (zero-padded by the caller) into packed dst, without
    // staging when src is 64-byte aligned.
    void forward_padded(const float* src, float* dst);
    // packed src (n floats, left unchanged) to n real samples.
    void inverse(const float* src, float* dst);
    // As inverse, adding the n samples into acc.
    void inverse_add(const float* src, float* acc);

    int size() const { return n; }

private:
    void release();
    bool aligned_like_scratch(const float* p) const;

    int n;
    void* forward_plan = nullptr;  // complex, n/2 points: time -> bins
    void* inverse_plan = nullptr;  // complex, n/2 points: bins -> time
    float* time = nullptr;         // n
    float* bins = nullptr;         // n + 2: n/2 interleaved complex values
    float* twiddles = nullptr;     // n: cos then sin of 2 pi k / n, k < n/2
};

// acc += a x b over one packed half spectrum of n floats (n/2 bins).
void dsp_add_product_half_spectrum(const float* a, const float* b, float* acc, int n);
