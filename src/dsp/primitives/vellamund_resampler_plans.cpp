#include "dsp/primitives/vellamund_resampler_plans.h"

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The plain output-by-output loop, one product at a time in tap order: the
// reference every other kernel is checked against.
void filter_block_plain(const float* bank, int taps, int rows, int phase_count, int input_step, const float* input,
                        float* dst, int output_frames) {
    int phase = 0, base = 0;
    for (int k = 0; k < output_frames; ++k) {
        const int row =
            rows == phase_count ? phase : static_cast<int>(static_cast<int64_t>(phase) * rows / phase_count);
        const float* h = bank + static_cast<size_t>(row) * taps;
        float sum = 0.0f;
        for (int j = 0; j < taps; ++j) sum += h[j] * input[base + j];
        dst[k] = sum;
        base += input_step / phase_count;
        phase += input_step % phase_count;
        if (phase >= phase_count) {
            phase -= phase_count;
            ++base;
        }
    }
}

bool phase_count_supported(int phases) {
    return phases == 1 || phases == 2 || phases == 3 || phases == 4 || phases == 6 || phases == 8;
}

using phase_kernel = vellamund_resampler_phase_filter::phase_kernel;
using lane_kernel = vellamund_resampler_lane_filter::lane_kernel;

// Picked once, at construction, by the level in force.
phase_kernel pick_phase_kernel() {
    const vellamund_resampler_kernels& k = VLM_KERNELS(resampler_kernels);
    return {k.phase_block, k.phase_block ? k.vector_width : 0};
}

lane_kernel pick_lane_kernel() {
    const vellamund_resampler_kernels& k = VLM_KERNELS(resampler_kernels);
    return {k.lane_block, k.lane_block ? k.vector_width : 0};
}

std::atomic<bool> reference_loop{false};

}  // namespace

void vellamund_resampler_filter_block_plain(const float* bank, int taps, int rows, int phase_count, int input_step,
                                            const float* input, float* dst, int output_frames) {
    filter_block_plain(bank, taps, rows, phase_count, input_step, input, dst, output_frames);
}

void vellamund_resampler_use_reference_loop(bool on) { reference_loop.store(on, std::memory_order_relaxed); }

bool vellamund_resampler_reference_loop() { return reference_loop.load(std::memory_order_relaxed); }

vellamund_resampler_phase_filter::vellamund_resampler_phase_filter(const float* bank, int rows, int row_taps, int step,
                                                                   int output_frames)
    : kernel(pick_phase_kernel()), kernels(&VLM_KERNELS(resampler_kernels)) {
    const release_on_failure cleanup([this] {
        for (float* p : {taps, folded, streams, out}) dsp_free(p);
    });
    const int L = rows, M = step;
    layout.phases = L;
    layout.streams = M;
    layout.sub_taps = (row_taps + M - 1 + M - 1) / M;
    count = output_frames / L;
    const int W = kernel.width;
    const int I = layout.sub_taps;
    taps = dsp_malloc_float(M * I * L);
    for (int s = 0; s < M; ++s)
        for (int i = 0; i < I; ++i)
            for (int p = 0; p < L; ++p) {
                const int row = p * M % L, first = p * M / L;
                const int j = M * i + s - first;
                taps[(s * I + i) * L + p] =
                    j >= 0 && j < row_taps ? bank[static_cast<size_t>(row) * row_taps + j] : 0.0f;
            }
    layout.taps = taps;
    // Decimation by a filter whose streams are each symmetric (with an
    // even step every stream pairs with itself) folds on the widest
    // kernel, halving the multiply-adds.
    if (L == 1 && W == 16) {
        layout.folded = true;
        for (int s = 0; s < M && layout.folded; ++s) {
            const float* g = taps + static_cast<size_t>(s) * I;
            int lo = 0, hi = I - 1;
            while (lo < I && g[lo] == 0.0f) ++lo;
            while (hi > lo && g[hi] == 0.0f) --hi;
            const int centre = lo + hi;
            for (int i = 0; i < I && layout.folded; ++i) {
                const float partner = centre - i >= 0 && centre - i < I ? g[centre - i] : 0.0f;
                if (g[i] != partner) layout.folded = false;
            }
            layout.centre[s] = centre;
            layout.mirror_shift[s] = ((centre - 15) % 16 + 16) % 16;
            if (centre < 64) layout.folded = false;  // the steps' partner lines must exist
            layout.folded_steps = std::max(layout.folded_steps, (centre / 2 + 1 + 15) / 16);
        }
    }
    if (layout.folded) {
        const int n = layout.folded_steps * 16;
        folded = dsp_malloc_float(M * n);
        dsp_zero(folded, M * n);
        for (int s = 0; s < M; ++s) {
            const int c = layout.centre[s];
            for (int i = 0; 2 * i <= c; ++i) folded[s * n + i] = 2 * i == c ? 0.5f * taps[s * I + i] : taps[s * I + i];
        }
        layout.folded_taps = folded;
    }
    // The group size that costs least: unfolded, a pass with fewer than
    // 8 independent sums costs as much as 8 (the multiply-add latency),
    // while a folded pass waits on its windows; then the fewest vectors.
    // An even phase count may also run as two halves, each a pass over the
    // windows: more vectors per pass then fit the registers, which pays when
    // the block would otherwise be padded to whole passes (8 -> 48 kHz at
    // 480 frames: 5 vectors per phase, passes of 2 or 3 for 6 phases, of 5
    // for 3). Of equal costs the larger group wins: it loads each tap and
    // each line once for more vectors (24 -> 48 kHz at 512 and 1024 frames).
    const int vectors = (count + W - 1) / W;
    int best = 0, best_halves = 1, best_cost = INT32_MAX, best_work = INT32_MAX;
    for (int halves = 1; halves <= 2; ++halves) {
        const int phases = L / halves;
        if (halves == 2 && (layout.folded || L % 2 != 0 || phases < 2 || !phase_count_supported(phases))) continue;
        for (int g = 1; g <= 12; ++g) {
            if (!vellamund_resampler_group_built(phases, W == 16, g)) continue;
            const int passes = (vectors + g - 1) / g;
            const int cost = halves * passes * (layout.folded ? g : std::max(phases * g, 8));
            if (cost < best_cost || (cost == best_cost && halves * passes * g <= best_work && halves == best_halves)) {
                best = g;
                best_halves = halves;
                best_cost = cost;
                best_work = halves * passes * g;
            }
        }
    }
    layout.group = best;
    if (best_halves == 2) {
        // [half][stream][tap][phase of the half]
        const int half = L / 2;
        const std::vector<float> whole(taps, taps + static_cast<size_t>(M) * I * L);
        for (int h = 0; h < 2; ++h)
            for (int s = 0; s < M; ++s)
                for (int i = 0; i < I; ++i)
                    for (int p = 0; p < half; ++p)
                        taps[((static_cast<size_t>(h) * M + s) * I + i) * half + p] =
                            whole[(static_cast<size_t>(s) * I + i) * L + h * half + p];
        layout.halves = 2;
    }
    padded = (vectors + best - 1) / best * best * W;
    // Whole 64-byte lines per stream keep every stream aligned.
    stream_length = (padded + I + 15) / 16 * 16;
    const int copies = layout.folded ? 2 * M : M;
    streams = dsp_malloc_float(copies * stream_length);
    dsp_zero(streams, copies * stream_length);
    for (int s = 0; s < copies; ++s) stream_ptr[s] = streams + static_cast<size_t>(s) * stream_length;
    out = dsp_malloc_float(L * padded);
    dsp_zero(out, L * padded);
}

vellamund_resampler_phase_filter::~vellamund_resampler_phase_filter() {
    dsp_free(taps);
    dsp_free(folded);
    dsp_free(streams);
    dsp_free(out);
}

bool vellamund_resampler_phase_filter::fits(int rows, int step, int output_frames) {
    const phase_kernel kernel = pick_phase_kernel();
    if (!kernel.run || !phase_count_supported(rows)) return false;
    bool built = false;
    for (int g = 1; g <= 12; ++g) built = built || vellamund_resampler_group_built(rows, kernel.width == 16, g);
    return built && step <= 8 && output_frames % rows == 0;
}

void vellamund_resampler_phase_filter::run(const float* first_tap, int readable, float* dst) {
    const int L = layout.phases, M = layout.streams;
    {
        // Stream samples past the readable end only feed padding outputs.
        const int n_full = std::min(stream_length, readable / M);
        kernels->split_streams(M, first_tap, streams, stream_length, n_full);
        if (layout.folded)
            for (int s = 0; s < M; ++s)
                dsp_copy(streams + static_cast<size_t>(s) * stream_length + layout.mirror_shift[s],
                         streams + static_cast<size_t>(M + s) * stream_length, stream_length - layout.mirror_shift[s]);
    }
    kernel.run(layout, stream_ptr, padded, out, padded);
    kernels->interleave_phases(L, out, padded, dst, count);
}

vellamund_resampler_lane_filter::vellamund_resampler_lane_filter(const float* bank, int row_taps, int phase_count,
                                                                 int step, int output_frames)
    : kernel(pick_lane_kernel()) {
    const release_on_failure cleanup([this] {
        dsp_free(table);
        std::free(group_base);
    });
    const int W = kernel.width;
    const int groups = phase_count / W;
    args.span = span_for(row_taps, phase_count, step, W);
    args.groups = groups;
    args.periods = output_frames / phase_count;
    // Six periods share a coefficient load where 32 registers hold their sums.
    args.batch = args.periods % 6 == 0 && W == 16 ? 6 : args.periods % 3 == 0 ? 3 : args.periods % 2 == 0 ? 2 : 1;
    args.input_step = step;
    args.phase_count = phase_count;
    group_base = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(groups)));
    if (group_base == nullptr) throw std::bad_alloc();
    const size_t table_size = static_cast<size_t>(groups) * args.span * W;
    table = dsp_malloc_float(static_cast<int>(table_size));
    dsp_zero(table, static_cast<int>(table_size));
    for (int g = 0; g < groups; ++g) {
        const int64_t k0 = static_cast<int64_t>(g) * W;
        group_base[g] = static_cast<int>(k0 * step / phase_count);
        float* c = table + static_cast<size_t>(g) * args.span * W;
        for (int lane = 0; lane < W; ++lane) {
            const int64_t t = (k0 + lane) * step;
            const int row = static_cast<int>(t % phase_count);
            const int shift = static_cast<int>(t / phase_count) - group_base[g];
            for (int i = 0; i < row_taps; ++i)
                c[static_cast<size_t>(shift + i) * W + lane] = bank[static_cast<size_t>(row) * row_taps + i];
        }
    }
    args.table = table;
    args.group_base = group_base;
}

vellamund_resampler_lane_filter::~vellamund_resampler_lane_filter() {
    dsp_free(table);
    std::free(group_base);
}

int vellamund_resampler_lane_filter::span_for(int row_taps, int phase_count, int step, int W) {
    int widest = 0;
    for (int g = 0; g < phase_count / W; ++g) {
        const int64_t k0 = static_cast<int64_t>(g) * W;
        widest = std::max(widest, static_cast<int>((k0 + W - 1) * step / phase_count - k0 * step / phase_count));
    }
    return row_taps + widest;
}

bool vellamund_resampler_lane_filter::fits(int row_taps, int phase_count, int step, int output_frames) {
    const lane_kernel kernel = pick_lane_kernel();
    if (!kernel.run || phase_count < 2 * kernel.width) return false;
    if (phase_count % kernel.width != 0 || output_frames % phase_count != 0) return false;
    const int64_t bytes =
        static_cast<int64_t>(phase_count) * span_for(row_taps, phase_count, step, kernel.width) * sizeof(float);
    return bytes <= 256 * 1024;
}

void vellamund_resampler_lane_filter::run(const float* first_tap, float* dst) {
    args.first_tap = first_tap;
    args.dst = dst;
    kernel.run(args);
}

vellamund_resampler_fft_filter::vellamund_resampler_fft_filter(const float* bank, int row_count, int row_taps, int step,
                                                               int frames_in, int frames_out)
    : taps(row_taps), rows(row_count), input_step(step), input_frames(frames_in), output_frames(frames_out) {
    const release_on_failure cleanup([this] {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);  // null is ignored
        fftwf_destroy_plan(inverse);
        dsp_free(time);
        dsp_free(spectrum);
        dsp_free(product);
        dsp_free(row_spectra);
        dsp_free(row_outputs);
    });
    window = frames_in + row_taps - 1;
    size = 1;
    while (size < window) size <<= 1;
    const int bins = size / 2 + 1;
    time = dsp_malloc_float(size);
    spectrum = dsp_malloc_complex(bins);
    product = dsp_malloc_complex(bins);
    row_spectra = dsp_malloc_complex(rows * bins);
    row_outputs = dsp_malloc_float(rows * input_frames);
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        forward = fftwf_plan_dft_r2c_1d(size, time, reinterpret_cast<fftwf_complex*>(spectrum), FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(size, reinterpret_cast<fftwf_complex*>(product), time, FFTW_ESTIMATE);
    }
    // Correlating with a row is convolving with the row reversed: offset m
    // lands at index taps - 1 + m of the circular result, clear of the
    // wrap-around because size >= window.
    for (int r = 0; r < rows; ++r) {
        dsp_zero(time, size);
        const float* row = bank + static_cast<size_t>(r) * taps;
        for (int j = 0; j < taps; ++j) time[taps - 1 - j] = row[j] / static_cast<float>(size);
        fftwf_execute(forward);
        dsp_copy(&spectrum[0].re, &row_spectra[static_cast<size_t>(r) * bins].re, 2 * bins);
    }
}

vellamund_resampler_fft_filter::~vellamund_resampler_fft_filter() {
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    dsp_free(time);
    dsp_free(spectrum);
    dsp_free(product);
    dsp_free(row_spectra);
    dsp_free(row_outputs);
}

void vellamund_resampler_fft_filter::run(const float* first_tap, float* dst) {
    const int bins = size / 2 + 1;
    dsp_copy(first_tap, time, window);
    dsp_zero(time + window, size - window);
    fftwf_execute(forward);
    for (int r = 0; r < rows; ++r) {
        dsp_multiply_complex(spectrum, row_spectra + static_cast<size_t>(r) * bins, product, bins);
        fftwf_execute(inverse);
        dsp_copy(time + (taps - 1), row_outputs + static_cast<size_t>(r) * input_frames, input_frames);
    }
    const int whole_step = input_step / rows;
    const int fraction_step = input_step % rows;
    int phase = 0, base = 0;
    for (int k = 0; k < output_frames; ++k) {
        dst[k] = row_outputs[static_cast<size_t>(phase) * input_frames + base];
        base += whole_step;
        phase += fraction_step;
        if (phase >= rows) {
            phase -= rows;
            ++base;
        }
    }
}

bool vellamund_resampler_fft_filter::cheaper(int row_count, int input_step, int row_taps, int frames, int outputs) {
    int n = 1, log2n = 0;
    while (n < frames + row_taps - 1) {
        n <<= 1;
        ++log2n;
    }
    const double direct_per_fft_unit = input_step == 1 && row_count >= 3 ? 6.0 : 2.5;
    const double fft_cost = direct_per_fft_unit * (1 + row_count) * n * log2n;
    const double direct_cost = static_cast<double>(outputs) * row_taps;
    return fft_cost < direct_cost;
}

vellamund_resampler_fft_decimator::vellamund_resampler_fft_decimator(const float* row, int taps, int m, int frames_out)
    : factor(m), output_frames(frames_out) {
    const release_on_failure cleanup([this] {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);  // null is ignored
        fftwf_destroy_plan(inverse);
        dsp_free(time);
        dsp_free(spectrum);
        dsp_free(sum);
        dsp_free(phase_spectra);
    });
    phase_taps = (taps + m - 1) / m;
    phase_window = frames_out + phase_taps - 1;
    size = 1;
    while (size < phase_window) size <<= 1;
    const int bins = size / 2 + 1;
    time = dsp_malloc_float(size);
    spectrum = dsp_malloc_complex(bins);
    sum = dsp_malloc_complex(bins);
    phase_spectra = dsp_malloc_complex(factor * bins);
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        forward = fftwf_plan_dft_r2c_1d(size, time, reinterpret_cast<fftwf_complex*>(spectrum), FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(size, reinterpret_cast<fftwf_complex*>(sum), time, FFTW_ESTIMATE);
    }
    // Each filter phase reversed (correlation as convolution); output k
    // lands at index phase_taps - 1 + k, clear of the wrap-around.
    for (int s = 0; s < factor; ++s) {
        dsp_zero(time, size);
        for (int i = 0; i < phase_taps; ++i) {
            const int j = i * factor + s;
            if (j < taps) time[phase_taps - 1 - i] = row[j] / static_cast<float>(size);
        }
        fftwf_execute(forward);
        dsp_copy(&spectrum[0].re, &phase_spectra[static_cast<size_t>(s) * bins].re, 2 * bins);
    }
}

vellamund_resampler_fft_decimator::~vellamund_resampler_fft_decimator() {
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    dsp_free(time);
    dsp_free(spectrum);
    dsp_free(sum);
    dsp_free(phase_spectra);
}

void vellamund_resampler_fft_decimator::run(const float* first_tap, float* dst) {
    const int bins = size / 2 + 1;
    for (int s = 0; s < factor; ++s) {
        const float* x = first_tap + s;
        for (int n = 0; n < phase_window; ++n) time[n] = x[n * factor];
        dsp_zero(time + phase_window, size - phase_window);
        fftwf_execute(forward);
        const dsp_complex* h = phase_spectra + static_cast<size_t>(s) * bins;
        if (s == 0)
            dsp_multiply_complex(spectrum, h, sum, bins);
        else
            dsp_add_product_complex(spectrum, h, sum, nullptr, bins);
    }
    fftwf_execute(inverse);
    dsp_copy(time + (phase_taps - 1), dst, output_frames);
}

bool vellamund_resampler_fft_decimator::cheaper(int taps, int m, int frames_out) {
    const int window = frames_out + (taps + m - 1) / m - 1;
    int n = 1, log2n = 0;
    while (n < window) {
        n <<= 1;
        ++log2n;
    }
    return 3.5 * (m + 1) * n * log2n < static_cast<double>(frames_out) * taps;
}
