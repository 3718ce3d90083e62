// Feature front end of the neural denoiser: a 480-sample Vorbis-windowed
// spectrum (241 bins, computed as fifteen 32-point transforms), 32 ERB-band
// energies in dB with running mean normalisation, the unit-normalised low 96
// bins, three-frame contexts of both, and the spectrum of the frame two calls
// back, which the network's outputs are applied to.
#ifndef VELLAMUND_DFN_ANALYSIS_H
#define VELLAMUND_DFN_ANALYSIS_H

#include <cstdint>

#include "dsp/primitives/vellamund_dsp.h"

class vellamund_fft;

// Shared by analysis and synthesis: the transform is split into sub_count
// decimated sequences of sub_size points (480 = 15 x 32).
struct vellamund_dfn_transform_tables {
    // Vorbis window: w[i] = sin(pi/2 * sin^2(pi/2 * (i + 0.5) / (N/2))).
    static void make_window(float* window, int n);
    // Phase of exp(-2 pi i n / N), wrapped into (-pi, pi].
    static void make_twiddle_phases(float* phases, int n);
    // twiddles[j * n + k] = exp(i * j * phases[k]) for j < sub_count; built
    // once so that no transform evaluates sines and cosines per call.
    static void make_twiddles(const float* phases, dsp_complex* twiddles, int n, int sub_count);
    // The same twiddles as separate real and imaginary planes.
    static void split_twiddles(const dsp_complex* twiddles, float* re, float* im, int count);
    // The window and the twiddle planes of an n-point transform in sub_count
    // pieces, made once per process and only read: every analysis and
    // synthesis of that size reads them instead of keeping copies (some
    // 120 KB each, for every participant). Throws std::bad_alloc.
    struct planes {
        const float* window;
        const float* re;  // sub_count x n each
        const float* im;
    };
    static planes shared_planes(int n, int sub_count);
    // acc[k] += t[k] * r[k % sub_size] for k < n in complex arithmetic, on
    // split planes; with acc_im null only the real part is formed.
    static void accumulate_twiddled(const float* t_re, const float* t_im, const float* r_re, const float* r_im,
                                    float* acc_re, float* acc_im, int n, int sub_size);
};

class vellamund_dfn_analysis {
public:
    vellamund_dfn_analysis(float window_size, float hop, int erb_bands, int df_bins, int context);
    ~vellamund_dfn_analysis();
    vellamund_dfn_analysis(const vellamund_dfn_analysis&) = delete;
    vellamund_dfn_analysis& operator=(const vellamund_dfn_analysis&) = delete;

    // erb_out: context x erb_bands; df_out: [real: context x df_bins][imag:
    // context x df_bins], oldest frame first; spectrum_out: bins complex
    // values of the frame two calls before this one (zero for the first two).
    void analyse_frame(const float* x, float* erb_out, float* df_out, dsp_complex* spectrum_out);
    void get_band_widths(int16_t* out) const;
    // Takes over the running state (normalisations, contexts, spectrum
    // history) of another analysis of the same geometry.
    void copy_state_from(const vellamund_dfn_analysis& other);
    // Complex twin of the context push; kept for other feature sets.
    static void push_history_complex(dsp_complex* history, const dsp_complex* frame, dsp_complex* out, int length,
                                     int frames);

    // Used once at construction; public for tests.
    static void compute_erb_widths(float* widths, int n, int bands);
    static float compute_norm_alpha(float hop, float tau);
    // X[k] = window_norm * sum_n w[n] x[n] e^(-2 pi i k n / N), N bins.
    void forward_dft(const float* x, dsp_complex* X);

    int get_bins() const { return bins; }
    float get_norm_alpha() const { return norm_alpha; }
    const float* get_window() const { return window; }
    float get_window_norm() const { return window_norm.re; }

private:
    void free_buffers();
    void transform(const float* x, dsp_complex* X, int count);
    static void push_history(float* history, const float* frame, float* out, int length, int frames);

    float window_size;
    int bins;
    int sub_transforms;
    int sub_size;
    float hop;
    int erb_bands;
    int df_bins;
    int context;
    float norm_alpha;
    dsp_complex window_norm;
    const float* window = nullptr;  // shared, see shared_planes
    dsp_complex* spectrum = nullptr;
    float* band_widths = nullptr;
    float* erb_energy = nullptr;
    float* mean_state = nullptr;
    float* unit_state = nullptr;
    float* erb_context = nullptr;
    float* df_real = nullptr;
    float* df_imag = nullptr;
    float* real_context = nullptr;
    float* imag_context = nullptr;
    dsp_complex* spectrum_history = nullptr;
    vellamund_fft* fft32 = nullptr;
    float* windowed = nullptr;
    float* decimated = nullptr;
    dsp_complex* sub_spectrum = nullptr;
    const float* twiddle_re = nullptr;  // sub_transforms x N each, shared
    const float* twiddle_im = nullptr;
    float* split = nullptr;  // N real, N imaginary sums, then a sub-transform's 2 x 32
};

#endif
