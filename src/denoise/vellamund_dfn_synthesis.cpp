/*
 * Turns the network's band gains and deep-filter taps into one windowed time frame. The
 * constructor checks that the bands tile the 241 bins exactly and takes the window and twiddle
 * planes from shared tables. Each apply() expands the gains to bins, scales the spectrum, pushes
 * the lowest df_bins of it into a history of the last order frames, replaces those bins by the
 * filtered sum, and hands the spectrum to inverse_dft(). The deep-filter history is the state
 * carried from call to call; copy_state_from() moves it together with the gain and accumulator
 * buffers.
 */
#include "denoise/vellamund_dfn_synthesis.h"

#include <cstring>

#include "base/vellamund_exception.h"
#include "denoise/vellamund_dfn_analysis.h"
#include "dsp/primitives/vellamund_fft.h"
#include "vellamund.h"

namespace {
// 480 samples give 241 bins, and 480 / 32 = 15 decimated sub-transforms of 32 points each.
constexpr int kWindow = 480;
constexpr int kSubSize = 32;
}  // namespace

vellamund_dfn_synthesis::vellamund_dfn_synthesis(int bins_, const int16_t* band_widths_, int erb_bands_, int df_bins_,
                                                 int order_)
    : window_size(static_cast<float>(kWindow)),
      bins(kWindow / 2 + 1),
      sub_transforms(kWindow / kSubSize),
      sub_size(kSubSize),
      spectrum_bins(bins_),
      erb_bands(erb_bands_),
      df_bins(df_bins_),
      order(order_) {
    int width_sum = 0;
    // The loop stops at the first width that is not positive, so width_sum then holds only a
    // partial sum, but the geometry is rejected anyway.
    bool widths_ok = band_widths_ != nullptr && erb_bands > 0;
    for (int b = 0; widths_ok && b < erb_bands; ++b) {
        if (band_widths_[b] <= 0) widths_ok = false;
        width_sum += band_widths_[b];
    }
    // The gains must cover exactly the spectrum the analysis hands out.
    if (spectrum_bins != bins || !widths_ok || width_sum != bins || df_bins <= 0 || df_bins > bins || order <= 0)
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
            "DFN synthesis geometry is invalid: bins %i, band widths sum %i, bands %i, df bins %i, order %i",
            spectrum_bins, width_sum, erb_bands, df_bins, order);
    // The widths are copied, so the caller's table need not outlive this object.
    band_widths = new int16_t[erb_bands];
    std::memcpy(band_widths, band_widths_, sizeof(int16_t) * erb_bands);
    // A failed allocation throws std::bad_alloc; what was built goes again.
    try {
        bin_gains = dsp_malloc_float(bins);
        df_history = dsp_malloc_complex(order * df_bins);
        // These planes are not allocated here, and free_buffers() never releases them.
        const vellamund_dfn_transform_tables::planes shared =
            vellamund_dfn_transform_tables::shared_planes(kWindow, sub_transforms);
        window = shared.window;
        twiddle_re = shared.re;
        twiddle_im = shared.im;
        full_spectrum = dsp_malloc_complex(kWindow);
        decimated = dsp_malloc_complex(kSubSize);
        sub_spectrum = dsp_malloc_complex(kSubSize);
        accumulator = dsp_malloc_float(kWindow);
        sub_re = dsp_malloc_float(2 * kSubSize);
        // One allocation holds both halves, so only sub_re is ever freed.
        sub_im = sub_re + kSubSize;
        fft32 = new vellamund_fft(kSubSize, false);
    } catch (...) {
        // Members not yet allocated still hold their null initializers when this runs.
        free_buffers();
        throw;
    }
    // Until order frames have been seen, the missing older taps multiply zeros.
    dsp_zero_complex(df_history, order * df_bins);
}

vellamund_dfn_synthesis::~vellamund_dfn_synthesis() { free_buffers(); }

void vellamund_dfn_synthesis::free_buffers() {
    delete fft32;
    fft32 = nullptr;
    delete[] band_widths;
    band_widths = nullptr;
    dsp_free(bin_gains);
    dsp_free(df_history);
    dsp_free(full_spectrum);
    dsp_free(decimated);
    dsp_free(sub_spectrum);
    dsp_free(accumulator);
    dsp_free(sub_re);
    // The window and the twiddle planes are shared, not this object's.
    window = twiddle_re = twiddle_im = nullptr;
    sub_re = sub_im = nullptr;
    bin_gains = accumulator = nullptr;
    df_history = full_spectrum = decimated = sub_spectrum = nullptr;
}

void vellamund_dfn_synthesis::apply(float* result, dsp_complex* spectrum, const float* gains,
                                    const dsp_complex* coefficients) {
    // Band b repeats gains[b] over band_widths[b] bins. For example, widths 1, 1, 2 give g0, g1,
    // g2, g2. The constructor's sum check makes f end at exactly bins.
    int f = 0;
    for (int b = 0; b < erb_bands; ++b)
        for (int i = 0; i < band_widths[b]; ++i) bin_gains[f++] = gains[b];
    for (int k = 0; k < bins; ++k) {
        spectrum[k].re *= bin_gains[k];
        spectrum[k].im *= bin_gains[k];
    }
    // The oldest frame is dropped and the current frame goes into the last slot. Because the gains
    // are applied first, the history holds gain-applied frames, and the filter output is not
    // scaled again. Bins from df_bins up keep only their gain.
    std::memmove(df_history, df_history + df_bins, sizeof(dsp_complex) * df_bins * (order - 1));
    std::memcpy(df_history + (order - 1) * df_bins, spectrum, sizeof(dsp_complex) * df_bins);
    for (int k = 0; k < df_bins; ++k) {
        float re = 0.0f, im = 0.0f;
        // Tap t pairs with history frame t, so tap 0 meets the oldest frame. The result is the
        // complex sum of coefficient times frame.
        for (int t = 0; t < order; ++t) {
            const dsp_complex c = coefficients[t * df_bins + k];
            const dsp_complex h = df_history[t * df_bins + k];
            re += c.re * h.re - c.im * h.im;
            im += c.re * h.im + c.im * h.re;
        }
        spectrum[k] = {re, im};
    }
    inverse_dft(spectrum, result);
}

void vellamund_dfn_synthesis::inverse_dft(const dsp_complex* X, float* y) {
    const int n = kWindow;
    // conj of the Hermitian extension: forward-transforming it gives the
    // conjugate of the unscaled inverse, whose real part is all we need.
    for (int k = 0; k < bins; ++k) full_spectrum[k] = {X[k].re, -X[k].im};
    // For k >= 241 the unconjugated X[480 - k] equals conj(Z[k]). For example, k = 241 takes
    // X[239].
    for (int k = bins; k < n; ++k) full_spectrum[k] = {X[n - k].re, X[n - k].im};
    std::memset(accumulator, 0, sizeof(float) * n);
    // Decimation in time: sub-transform j takes every 15th value starting at j. Its 32-point
    // result is combined into all 480 outputs through twiddle row j.
    for (int j = 0; j < sub_transforms; ++j) {
        for (int m = 0; m < sub_size; ++m) decimated[m] = full_spectrum[j + m * sub_transforms];
        fft32->forward_complex(decimated, sub_size, sub_spectrum);
        for (int m = 0; m < sub_size; ++m) {
            sub_re[m] = sub_spectrum[m].re;
            sub_im[m] = sub_spectrum[m].im;
        }
        vellamund_dfn_transform_tables::accumulate_twiddled(twiddle_re + j * n, twiddle_im + j * n, sub_re, sub_im,
                                                            accumulator, nullptr, n, sub_size);
    }
    for (int k = 0; k < n; ++k) y[k] = accumulator[k] * window[k];
}

void vellamund_dfn_synthesis::copy_state_from(const vellamund_dfn_synthesis& other) {
    // The history is copied as pairs of floats: 2 * order * df_bins of them.
    dsp_copy(reinterpret_cast<const float*>(other.df_history), reinterpret_cast<float*>(df_history),
             2 * order * df_bins);
    dsp_copy(other.bin_gains, bin_gains, bins);
    dsp_copy(other.accumulator, accumulator, kWindow);
}
