// Enhancement back end of the neural denoiser: expands 32 band gains to the
// 241 bins, runs a five-tap complex deep filter over the last five
// gain-applied frames of the lowest 96 bins, and returns the windowed inverse
// transform (480 samples) for overlap-add at hop 240.
#ifndef VELLAMUND_DFN_SYNTHESIS_H
#define VELLAMUND_DFN_SYNTHESIS_H

#include <cstdint>

#include "dsp/primitives/vellamund_dsp.h"

class vellamund_fft;

class vellamund_dfn_synthesis {
public:
    vellamund_dfn_synthesis(int bins, const int16_t* band_widths, int erb_bands, int df_bins, int order);
    ~vellamund_dfn_synthesis();
    vellamund_dfn_synthesis(const vellamund_dfn_synthesis&) = delete;
    vellamund_dfn_synthesis& operator=(const vellamund_dfn_synthesis&) = delete;

    // result: 480 floats. spectrum: bins complex values, used as scratch.
    // gains: erb_bands floats. coefficients: order x df_bins complex, tap 0
    // (oldest frame) first.
    void apply(float* result, dsp_complex* spectrum, const float* gains, const dsp_complex* coefficients);
    // y[n] = w[n] * Re(sum_k Z[k] e^(+2 pi i k n / 480)), Z the Hermitian
    // extension of the bins values of X.
    void inverse_dft(const dsp_complex* X, float* y);
    // Takes over the deep filter's frame history of another synthesis of
    // the same geometry.
    void copy_state_from(const vellamund_dfn_synthesis& other);

private:
    void free_buffers();

    float window_size;
    int bins;
    int sub_transforms;
    int sub_size;
    int spectrum_bins;
    int16_t* band_widths = nullptr;
    int erb_bands;
    int df_bins;
    int order;
    float* bin_gains = nullptr;
    dsp_complex* df_history = nullptr;
    const float* window = nullptr;  // shared, see vellamund_dfn_transform_tables::shared_planes
    vellamund_fft* fft32 = nullptr;
    dsp_complex* full_spectrum = nullptr;
    dsp_complex* decimated = nullptr;
    dsp_complex* sub_spectrum = nullptr;
    const float* twiddle_re = nullptr;  // sub_transforms x 480 each, shared
    const float* twiddle_im = nullptr;
    float* sub_re = nullptr;  // one sub-transform, split
    float* sub_im = nullptr;
    float* accumulator = nullptr;
};

#endif
