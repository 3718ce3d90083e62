/*
 * Turns frames of audio into a network's inputs: a windowed spectrum, log energies per band, and
 * low bins scaled by their running magnitude, each stacked with earlier frames. The spectrum is
 * built from sub_transforms 32-point FFTs of interleaved samples, recombined through twiddle
 * planes. Those planes and the window are built once per size and shared through shared_planes.
 * analyse_frame drives each frame through transform, a three-frame spectrum delay, the band means,
 * the bin means, and then push_history.
 */
#include "denoise/vellamund_dfn_analysis.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/vellamund_exception.h"
#include "dsp/primitives/vellamund_fft.h"
#include "vellamund.h"
#include "base/vellamund_constants.h"
#include "denoise/vellamund_dfn_kernels.h"

namespace {

// The FFT length of every sub-transform; the window length must be a multiple of it.
constexpr int kSubSize = 32;
// Audio is at most full scale; a few times that still passes, anything
// beyond is clamped (and NaN zeroed) before it reaches the running band means
// and magnitude norms. A frame of 1e20 would otherwise overflow their float
// energies and leave the norms infinite, silencing the talker for good, and a
// merely huge frame would hold them far above the voice for many seconds.
constexpr float input_headroom = 4.0f;

// erb_to_freq undoes freq_to_erb, so equal steps on the ERB scale turn back into band edges in Hz.
float freq_to_erb(float f) { return 9.265f * std::log(1.0f + f / 228.8455f); }
float erb_to_freq(float e) { return 228.8455f * (std::pow(2.7182817f, e / 9.265f) - 1.0f); }

}  // namespace

// A power-complementary window: the inner sine at i + half is the cosine of the one at i, so
// window[i]² + window[i + half]² is 1 for every i.
void vellamund_dfn_transform_tables::make_window(float* window, int n) {
    const int half = n / 2;
    for (int i = 0; i < n; ++i) {
        const double s = std::sin(vellamund_pi / 2.0 * (i + 0.5) / half);
        window[i] = std::sin(static_cast<float>(vellamund_pi / 2.0 * s * s));
    }
}

// Phase of exp(-2πik/n), wrapped by atan2 into (-π, π]; e.g. n = 4, k = 3 gives -3π/2, stored as
// π/2.
void vellamund_dfn_transform_tables::make_twiddle_phases(float* phases, int n) {
    for (int k = 0; k < n; ++k) {
        const float angle = -vellamund_two_pi_f * static_cast<float>(k) / static_cast<float>(n);
        phases[k] = std::atan2(std::sin(angle), std::cos(angle));
    }
}

// Row j holds exp(i·j·phase[k]), the factor by which the j-th interleaved sub-sequence contributes
// to bin k; there are sub_count rows of n entries each.
void vellamund_dfn_transform_tables::make_twiddles(const float* phases, dsp_complex* twiddles, int n, int sub_count) {
    for (int j = 0; j < sub_count; ++j)
        for (int k = 0; k < n; ++k) {
            const float a = static_cast<float>(j) * phases[k];
            twiddles[j * n + k] = {std::cos(a), std::sin(a)};
        }
}

void vellamund_dfn_transform_tables::split_twiddles(const dsp_complex* twiddles, float* re, float* im, int count) {
    for (int i = 0; i < count; ++i) {
        re[i] = twiddles[i].re;
        im[i] = twiddles[i].im;
    }
}

// Returns the window and twiddle planes for one geometry, building them on first use under a
// process-wide mutex. The pointers stay valid for the life of the process, and no analysis frees
// them.
vellamund_dfn_transform_tables::planes vellamund_dfn_transform_tables::shared_planes(int n, int sub_count) {
    struct entry {
        int n;
        int sub_count;
        planes tables;
    };
    // A size or two per process, kept for its life.
    static std::mutex mutex;
    static std::vector<entry>* made = new std::vector<entry>();
    std::lock_guard<std::mutex> lock(mutex);
    for (const entry& e : *made)
        if (e.n == n && e.sub_count == sub_count) return e.tables;
    // Reserving first means push_back below cannot throw once the buffers exist, so a failed
    // append cannot lose them.
    made->reserve(made->size() + 1);
    const int count = sub_count * n;
    float* window = nullptr;
    float* planes_re = nullptr;
    float* planes_im = nullptr;
    float* phases = nullptr;
    dsp_complex* twiddles = nullptr;
    try {
        window = dsp_malloc_float(n);
        planes_re = dsp_malloc_float(count);
        planes_im = dsp_malloc_float(count);
        phases = dsp_malloc_float(n);
        twiddles = dsp_malloc_complex(count);
    } catch (...) {
        for (void* p : {static_cast<void*>(window), static_cast<void*>(planes_re), static_cast<void*>(planes_im),
                        static_cast<void*>(phases), static_cast<void*>(twiddles)})
            dsp_free(p);
        throw;
    }
    make_window(window, n);
    make_twiddle_phases(phases, n);
    make_twiddles(phases, twiddles, n, sub_count);
    split_twiddles(twiddles, planes_re, planes_im, count);
    dsp_free(phases);
    dsp_free(twiddles);
    made->push_back({n, sub_count, {window, planes_re, planes_im}});
    return made->back().tables;
}

// The transforms' recombination is most of their cost: a kernel of each
// instruction-set level.
void vellamund_dfn_transform_tables::accumulate_twiddled(const float* t_re, const float* t_im, const float* r_re,
                                                         const float* r_im, float* acc_re, float* acc_im, int n,
                                                         int sub_size) {
    VLM_KERNELS(dfn_kernels).accumulate_twiddled(t_re, t_im, r_re, r_im, acc_re, acc_im, n, sub_size);
}

// Splits bins into bands of equal ERB width up to 24000 Hz, each at least two bins wide; a band
// widened to two takes its extra bins from the next band. E.g. for edges at bins 1 then 4, the
// first width of 1 becomes 2 with an excess of 1, and the second is 4 - 1 - 1 = 2, so the bands
// cover bins 0-1 and 2-3.
void vellamund_dfn_analysis::compute_erb_widths(float* widths, int n, int bands) {
    const float bin_width = static_cast<float>(vellamund_internal_sampling_rate) / static_cast<float>(n);
    const float step = (freq_to_erb(24000.0f) - freq_to_erb(0.0f)) / static_cast<float>(bands);
    int previous = 0;
    int excess = 0;
    int sum = 0;
    for (int i = 1; i <= bands; ++i) {
        const int edge = static_cast<int>(std::round(erb_to_freq(static_cast<float>(i) * step) / bin_width));
        int width = edge - previous - excess;
        if (width < 2) {
            excess = 2 - width;
            width = 2;
        } else {
            excess = 0;
        }
        widths[i - 1] = static_cast<float>(width);
        sum += width;
        previous = edge;
    }
    // The Nyquist bin joins the last band.
    widths[bands - 1] += 1.0f;
    sum += 1;
    // If rounding and the two-bin minimum give more bins than the spectrum holds, the last band is
    // trimmed to fit; a shortfall is left as it is.
    const int total = n / 2 + 1;
    if (sum > total) widths[bands - 1] -= static_cast<float>(sum - total);
}

// Smoothing factor for the running means: exp(-hop/(rate·tau)) rounded to three decimals, with
// more decimals whenever rounding would reach 1 and freeze the means. E.g. 0.9996 rounds to 1.000,
// so it is taken as 0.9996.
float vellamund_dfn_analysis::compute_norm_alpha(float hop, float tau) {
    const double a = std::exp(-(hop / static_cast<double>(vellamund_internal_sampling_rate)) / tau);
    double scale = 1000.0;
    double rounded = std::round(a * scale) / scale;
    while (rounded >= 1.0) {
        scale *= 10.0;
        rounded = std::round(a * scale) / scale;
    }
    return static_cast<float>(rounded);
}

vellamund_dfn_analysis::vellamund_dfn_analysis(float window_size_, float hop_, int erb_bands_, int df_bins_,
                                               int context_)
    : window_size(window_size_), hop(hop_), erb_bands(erb_bands_), df_bins(df_bins_), context(context_) {
    const int n = static_cast<int>(window_size);
    sub_size = kSubSize;
    sub_transforms = n / kSubSize;
    // bins counts DC to Nyquist. erb_bands above bins/2 is refused because compute_erb_widths
    // gives every band at least two bins.
    bins = n / 2 + 1;
    // The transform is built from 32-point pieces; anything else cannot be
    // analysed, and the band and bin counts must fit the spectrum.
    if (n <= 0 || static_cast<float>(n) != window_size || n % kSubSize != 0 || hop <= 0.0f || erb_bands <= 0 ||
        erb_bands > bins / 2 || df_bins <= 0 || df_bins > bins || context <= 0)
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
            "DFN analysis geometry is invalid: window %i, hop %i, bands %i, df bins %i, context %i", n,
            static_cast<int>(hop), erb_bands, df_bins, context);
    // A failed allocation throws std::bad_alloc; what was built goes again.
    try {
        // The window and twiddles come from the shared cache; only the buffers below belong to
        // this object. split holds two sums of n floats each, then one sub-spectrum of 2·32
        // floats.
        const vellamund_dfn_transform_tables::planes shared =
            vellamund_dfn_transform_tables::shared_planes(n, sub_transforms);
        window = shared.window;
        twiddle_re = shared.re;
        twiddle_im = shared.im;
        spectrum = dsp_malloc_complex(n);
        band_widths = dsp_malloc_float(erb_bands);
        erb_energy = dsp_malloc_float(erb_bands);
        mean_state = dsp_malloc_float(erb_bands);
        unit_state = dsp_malloc_float(df_bins);
        erb_context = dsp_malloc_float(context * erb_bands);
        df_real = dsp_malloc_float(df_bins);
        df_imag = dsp_malloc_float(df_bins);
        real_context = dsp_malloc_float(context * df_bins);
        imag_context = dsp_malloc_float(context * df_bins);
        spectrum_history = dsp_malloc_complex(3 * bins);
        windowed = dsp_malloc_float(n);
        decimated = dsp_malloc_float(kSubSize);
        sub_spectrum = dsp_malloc_complex(kSubSize);
        split = dsp_malloc_float(2 * n + 2 * kSubSize);
        fft32 = new vellamund_fft(kSubSize, false);
    } catch (...) {
        free_buffers();
        throw;
    }

    double energy = 0.0;
    for (int i = 0; i < n; ++i) energy += static_cast<double>(window[i]) * window[i];
    // The output scale hop/(n·Σw²), which transform applies to both parts of every bin.
    window_norm = {static_cast<float>(1.0 / energy * hop / n), 0.0f};

    // Band means start on a line from -60 dB in the lowest band to -90 dB in the highest; with a
    // single band, that band takes -60.
    for (int b = 0; b < erb_bands; ++b)
        mean_state[b] = erb_bands > 1 ? -60.0f + (-90.0f - -60.0f) / static_cast<float>(erb_bands - 1) * b : -60.0f;
    std::memset(erb_context, 0, sizeof(float) * context * erb_bands);
    norm_alpha = compute_norm_alpha(hop, 1.0f);
    compute_erb_widths(band_widths, n, erb_bands);
    for (int f = 0; f < df_bins; ++f)
        unit_state[f] = df_bins > 1 ? 0.001f + (0.0001f - 0.001f) / static_cast<float>(df_bins - 1) * f : 0.001f;
    std::memset(real_context, 0, sizeof(float) * context * df_bins);
    std::memset(imag_context, 0, sizeof(float) * context * df_bins);
    dsp_zero_complex(spectrum_history, 3 * bins);
}

vellamund_dfn_analysis::~vellamund_dfn_analysis() { free_buffers(); }

void vellamund_dfn_analysis::free_buffers() {
    delete fft32;
    fft32 = nullptr;
    // The window and the twiddle planes are shared, not this object's.
    for (void* p :
         {static_cast<void*>(spectrum), static_cast<void*>(band_widths), static_cast<void*>(erb_energy),
          static_cast<void*>(mean_state), static_cast<void*>(unit_state), static_cast<void*>(erb_context),
          static_cast<void*>(df_real), static_cast<void*>(df_imag), static_cast<void*>(real_context),
          static_cast<void*>(imag_context), static_cast<void*>(spectrum_history), static_cast<void*>(windowed),
          static_cast<void*>(decimated), static_cast<void*>(sub_spectrum), static_cast<void*>(split)})
        dsp_free(p);
    window = nullptr;
    spectrum = nullptr;
    band_widths = erb_energy = mean_state = unit_state = erb_context = nullptr;
    df_real = df_imag = real_context = imag_context = nullptr;
    spectrum_history = nullptr;
    windowed = decimated = nullptr;
    sub_spectrum = nullptr;
    twiddle_re = twiddle_im = nullptr;
    split = nullptr;
}

// All n bins, the mirrored upper half included, through the same path analyse_frame uses for its
// first bins.
void vellamund_dfn_analysis::forward_dft(const float* x, dsp_complex* X) {
    transform(x, X, static_cast<int>(window_size));
}

// The first `count` bins of forward_dft, each exactly as forward_dft forms it.
void vellamund_dfn_analysis::transform(const float* x, dsp_complex* X, int count) {
    const int n = static_cast<int>(window_size);
    float* sum_re = split;
    float* sum_im = split + n;
    float* r_re = split + 2 * n;
    float* r_im = r_re + sub_size;
    for (int k = 0; k < 2 * n; ++k) split[k] = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float v = x[i];
        windowed[i] = v == v ? std::fmin(std::fmax(v, -input_headroom), input_headroom) : 0.0f;
    }
    dsp_multiply_in_place(window, windowed, n);
    for (int j = 0; j < sub_transforms; ++j) {
        // Sub-sequence j takes every sub_transforms-th sample starting at j; e.g. for n = 480
        // these are samples j, j + 15, …, j + 465. By the decimation-in-time split, full bin k is
        // the sum over j of twiddle row j at k times sub-spectrum j at k mod 32.
        for (int m = 0; m < sub_size; ++m) decimated[m] = windowed[j + m * sub_transforms];
        fft32->forward_real_to_complex(decimated, sub_size, sub_spectrum, sub_size);
        for (int m = 0; m < sub_size; ++m) {
            r_re[m] = sub_spectrum[m].re;
            r_im[m] = sub_spectrum[m].im;
        }
        vellamund_dfn_transform_tables::accumulate_twiddled(twiddle_re + j * n, twiddle_im + j * n, r_re, r_im, sum_re,
                                                            sum_im, count, sub_size);
    }
    for (int k = 0; k < count; ++k) X[k] = {sum_re[k] * window_norm.re, sum_im[k] * window_norm.re};
}

// Puts frame in the last slot and copies all slots, oldest first, into out. It then shifts them
// down one so the next call overwrites the oldest. Until that many frames have been seen, the
// oldest slots read as the zeros they started with.
void vellamund_dfn_analysis::push_history(float* history, const float* frame, float* out, int length, int frames) {
    std::memcpy(history + (frames - 1) * length, frame, sizeof(float) * length);
    std::memcpy(out, history, sizeof(float) * length * frames);
    std::memmove(history, history + length, sizeof(float) * length * (frames - 1));
}

void vellamund_dfn_analysis::push_history_complex(dsp_complex* history, const dsp_complex* frame, dsp_complex* out,
                                                  int length, int frames) {
    std::memcpy(history + (frames - 1) * length, frame, sizeof(dsp_complex) * length);
    std::memcpy(out, history, sizeof(dsp_complex) * length * frames);
    std::memmove(history, history + length, sizeof(dsp_complex) * length * (frames - 1));
}

void vellamund_dfn_analysis::analyse_frame(const float* x, float* erb_out, float* df_out, dsp_complex* spectrum_out) {
    std::memset(erb_energy, 0, sizeof(float) * erb_bands);
    // Only bins 0 to 240 are used: the upper half mirrors them.
    transform(x, spectrum, bins);

    // The network's outputs act on the frame two calls back (its lookahead).
    std::memcpy(spectrum_history + 2 * bins, spectrum, sizeof(dsp_complex) * bins);
    // Slot 2 takes the new spectrum and slot 0, two frames older, goes out. The copy is taken
    // before the bins are normalised in place below, so spectrum_out stays unscaled.
    std::memcpy(spectrum_out, spectrum_history, sizeof(dsp_complex) * bins);
    std::memmove(spectrum_history, spectrum_history + bins, sizeof(dsp_complex) * 2 * bins);

    const float a = norm_alpha;
    int start = 0;
    for (int b = 0; b < erb_bands; ++b) {
        const int width = static_cast<int>(band_widths[b]);
        const float inv = 1.0f / static_cast<float>(width);
        float e = 0.0f;
        for (int f = start; f < start + width && f < bins; ++f)
            e += (spectrum[f].re * spectrum[f].re + spectrum[f].im * spectrum[f].im) * inv;
        start += width;
        // The floor keeps log10 finite in a silent band. The dB value is then measured against the
        // band's updated running mean and divided by 40. E.g. with a = 0.99, -20 dB over a mean of
        // -60 moves the mean to -59.6 and gives (-20 + 59.6)/40 = 0.99.
        e += 1e-16f;
        e = 0.5f * 20.0f * std::log10(e);
        mean_state[b] = e * (1.0f - a) + mean_state[b] * a;
        erb_energy[b] = (e - mean_state[b]) / 40.0f;
    }
    push_history(erb_context, erb_energy, erb_out, erb_bands, context);

    for (int f = 0; f < df_bins; ++f) {
        // Each low bin is divided by the square root of its running mean magnitude; the zero check
        // keeps a mean of exactly 0 from dividing.
        const float mag = std::sqrt(spectrum[f].re * spectrum[f].re + spectrum[f].im * spectrum[f].im);
        unit_state[f] = mag * (1.0f - a) + unit_state[f] * a;
        const float d = std::sqrt(unit_state[f]);
        if (d != 0.0f) {
            spectrum[f].re /= d;
            spectrum[f].im /= d;
        }
        df_real[f] = spectrum[f].re;
        df_imag[f] = spectrum[f].im;
    }
    // df_out holds the real parts of all context frames first, then the imaginary parts.
    push_history(real_context, df_real, df_out, df_bins, context);
    push_history(imag_context, df_imag, df_out + context * df_bins, df_bins, context);
}

void vellamund_dfn_analysis::get_band_widths(int16_t* out) const {
    for (int b = 0; b < erb_bands; ++b) out[b] = static_cast<int16_t>(band_widths[b]);
}

// Copies the running means and context histories from another analysis. Sizes are taken from this
// object, so both must share one geometry.
void vellamund_dfn_analysis::copy_state_from(const vellamund_dfn_analysis& other) {
    dsp_copy(other.erb_energy, erb_energy, erb_bands);
    dsp_copy(other.mean_state, mean_state, erb_bands);
    dsp_copy(other.unit_state, unit_state, df_bins);
    dsp_copy(other.erb_context, erb_context, context * erb_bands);
    dsp_copy(other.df_real, df_real, df_bins);
    dsp_copy(other.df_imag, df_imag, df_bins);
    dsp_copy(other.real_context, real_context, context * df_bins);
    dsp_copy(other.imag_context, imag_context, context * df_bins);
    // 3·bins complex values, copied as twice as many floats.
    dsp_copy(reinterpret_cast<const float*>(other.spectrum_history), reinterpret_cast<float*>(spectrum_history),
             2 * 3 * bins);
}
