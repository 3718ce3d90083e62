// The resampler's plans: the plain reference loop, and the plans that filter
// phase-major, lane-major or by FFT. Each plan is sized at construction; its
// run allocates nothing. Vector kernels (vellamund_resampler_kernels.h) are
// those of the instruction-set level in force when the plan is made.
#pragma once

#include <fftw3.h>

#include "dsp/primitives/vellamund_resampler_kernels.h"

#include <exception>

struct dsp_complex;

// A constructor that leaves by an exception (an exhausted heap) does not run
// its destructor: this runs `release` instead, and does nothing when the
// constructor completes.
template <typename Release>
class release_on_failure {
public:
    explicit release_on_failure(Release r) : release_(r), exceptions(std::uncaught_exceptions()) {}
    ~release_on_failure() {
        if (std::uncaught_exceptions() > exceptions) release_();
    }
    release_on_failure(const release_on_failure&) = delete;
    release_on_failure& operator=(const release_on_failure&) = delete;

private:
    Release release_;
    int exceptions;
};

// Output k of a block sits at input time k * input_step / phase_count past
// the first output's; its taps start at input[base]. bank holds rows rows.
// One product at a time in tap order: the reference the kernels are checked
// against.
void vellamund_resampler_filter_block_plain(const float* bank, int taps, int rows, int phase_count, int input_step,
                                            const float* input, float* dst, int output_frames);

// For tests: resamplers made while this is on filter with the plain
// reference loop only.
void vellamund_resampler_use_reference_loop(bool on);
bool vellamund_resampler_reference_loop();

// The phase-major plan of one channel: sub-filters, stream buffers and the
// output scratch, all sized at construction.
struct vellamund_resampler_phase_filter {
    using phase_layout = vellamund_resampler_phase_layout;

    using phase_block_fn = vellamund_resampler_phase_block_fn;

    struct phase_kernel {
        phase_block_fn run;  // null below AVX2
        int width;           // floats per vector
    };

    phase_layout layout;
    phase_kernel kernel;
    const vellamund_resampler_kernels* kernels;
    int count = 0;          // outputs per phase per block
    int padded = 0;         // count rounded up to whole passes
    int stream_length = 0;  // samples kept per stream
    float* taps = nullptr;
    float* folded = nullptr;           // M x folded steps x 16, when folded
    float* streams = nullptr;          // M (or 2 M with mirror copies) x stream_length
    float* out = nullptr;              // L x padded
    const float* stream_ptr[16] = {};  // the M streams, then their mirror copies

    vellamund_resampler_phase_filter(const float* bank, int rows, int row_taps, int step, int output_frames);
    ~vellamund_resampler_phase_filter();

    // Measured against the other kernels: without AVX-512, decimation is
    // faster filtered by FFT or output by output (no such kernel is built),
    // and without AVX2 every ratio is.
    static bool fits(int rows, int step, int output_frames);

    // readable: input samples from the first tap to the history's end.
    void run(const float* first_tap, int readable, float* dst);
};

// The lane-major plan of one channel: the rows laid out lane by lane for
// each group of W outputs of a period, sized at construction.
struct vellamund_resampler_lane_filter {
    using lane_args = vellamund_resampler_lane_args;

    using lane_block_fn = vellamund_resampler_lane_block_fn;

    struct lane_kernel {
        lane_block_fn run;
        int width;  // floats per vector
    };

    lane_kernel kernel;
    lane_args args{};
    float* table = nullptr;
    int* group_base = nullptr;

    vellamund_resampler_lane_filter(const float* bank, int row_taps, int phase_count, int step, int output_frames);
    ~vellamund_resampler_lane_filter();

    // Taps per group: the row plus the last lane's offset from the first.
    static int span_for(int row_taps, int phase_count, int step, int W);

    // Whole periods per block, whole groups per period, and a table small
    // enough to stay in the cache (256 kB: 22.05 -> 48 kHz takes 215 kB).
    static bool fits(int row_taps, int phase_count, int step, int output_frames);

    void run(const float* first_tap, float* dst);
};

// The same filtering done block by block with FFTs (overlap-save), for
// ratios with few phases. Every output of row r at input offset m is a
// correlation of the block's input window with that row; one forward
// transform of the window and one inverse per row give all of them at once,
// and the block's outputs are then picked by the same phase walk as direct
// filtering.
struct vellamund_resampler_fft_filter {
    int size = 0;    // FFT length, a power of two >= window length
    int window = 0;  // input samples read per block: frames + taps - 1
    int taps = 0;
    int rows = 0;
    int input_step = 1;
    int input_frames = 0;
    int output_frames = 0;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    float* time = nullptr;               // size floats
    dsp_complex* spectrum = nullptr;     // size / 2 + 1
    dsp_complex* product = nullptr;      // size / 2 + 1
    dsp_complex* row_spectra = nullptr;  // rows x (size / 2 + 1), scaled by 1 / size
    float* row_outputs = nullptr;        // rows x input_frames

    vellamund_resampler_fft_filter(const float* bank, int row_count, int row_taps, int step, int frames_in,
                                   int frames_out);
    ~vellamund_resampler_fft_filter();

    // first_tap: the window's first input sample; dst: the block's outputs.
    void run(const float* first_tap, float* dst);

    // Whether the FFT path costs less than direct filtering. Measured: an FFT
    // of size n takes about as long as 2.5 n log2 n direct multiply-adds, or
    // 6 n log2 n for upsampling by 3 and more, whose kernel shares each input
    // load among the rows. Of the engine's pairs, 24 <-> 48 kHz and 32 -> 48
    // kHz come out cheaper by FFT.
    static bool cheaper(int row_count, int input_step, int row_taps, int frames, int outputs);
};

// Downsampling by a whole factor M, by FFT in polyphase form: output k is
// sum over s < M of the correlation of input phase s (samples M n + s) with
// filter phase s (taps M i + s), all at the output rate. M forward transforms
// of the short phase windows, their products with the filter phases summed,
// and one inverse give the block; nothing is computed at the input rate.
struct vellamund_resampler_fft_decimator {
    int size = 0;          // FFT length, a power of two >= phase window
    int factor = 1;        // M
    int phase_taps = 0;    // taps per filter phase: ceil(taps / M)
    int phase_window = 0;  // input samples per phase read per block
    int output_frames = 0;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    float* time = nullptr;                 // size floats
    dsp_complex* spectrum = nullptr;       // size / 2 + 1
    dsp_complex* sum = nullptr;            // size / 2 + 1
    dsp_complex* phase_spectra = nullptr;  // factor x (size / 2 + 1), scaled by 1 / size

    vellamund_resampler_fft_decimator(const float* row, int taps, int m, int frames_out);
    ~vellamund_resampler_fft_decimator();

    // first_tap: the window's first input sample; reads up to index
    // factor * (phase_window - 1) + factor - 1, within frames + taps - 1
    // whenever factor * phase_taps <= taps + factor - 1.
    void run(const float* first_tap, float* dst);

    // Measured: one phase (gather, FFT of size n, product) costs about
    // 3.5 n log2 n direct multiply-adds. Of the engine's pairs, 48 -> 16 and
    // 48 -> 24 kHz come out cheaper this way; 48 -> 8 kHz filters directly.
    static bool cheaper(int taps, int m, int frames_out);
};
