// The resampler's vector kernels, one table per instruction-set level (see
// vellamund_cpu_level.h): output-by-output filtering, whole-factor
// upsampling, and the phase-major and lane-major block loops with the stream
// split and phase interleave around them.
#pragma once

#include "dsp/primitives/vellamund_cpu_level.h"

// The phase-major layout of one channel (see vellamund_resampler_phase_filter).
struct vellamund_resampler_phase_layout {
    int phases = 1;               // L
    int streams = 1;              // M
    int sub_taps = 0;             // I: taps per (phase, stream) sub-filter
    int group = 1;                // output vectors per phase computed together
    int halves = 1;               // 2: phases 0 .. L/2 - 1, then the rest, in turn
    const float* taps = nullptr;  // [stream][tap][phase], or [half][stream][tap][phase of half]
    // One output phase whose every stream's taps are symmetric about
    // centre / 2: taps i and centre - i share one multiply. The mirror copy
    // of stream s (after the M streams) starts mirror_shift samples in, so
    // the partner windows come from aligned lines as well.
    bool folded = false;
    int centre[8] = {};
    int mirror_shift[8] = {};
    int folded_steps = 0;                // steps of 16 folded taps per stream
    const float* folded_taps = nullptr;  // [stream][folded_steps x 16]
};

// One block of the lane-major plan (see vellamund_resampler_lane_filter).
struct vellamund_resampler_lane_args {
    const float* table;     // groups x span x W
    const int* group_base;  // first input sample of each group, in a period
    int span;               // taps per group: row taps + the lanes' offsets
    int groups;             // W-output groups per period
    int periods;            // periods per block, a multiple of `batch`
    int batch;              // Q: 1, 2, 3 or 6
    int input_step;         // input samples per period
    int phase_count;        // outputs per period
    const float* first_tap;
    float* dst;
};

typedef void (*vellamund_resampler_phase_block_fn)(const vellamund_resampler_phase_layout& layout,
                                                   const float* const* stream, int count, float* out, int stride);
typedef void (*vellamund_resampler_lane_block_fn)(const vellamund_resampler_lane_args& args);

// Output vectors per phase computed together: L x P sums plus P input
// vectors fit the register file (32 registers with AVX-512, 16 otherwise).
// Only the sizes that the engine's block lengths pick are built, each being
// a fully unrolled kernel; decimation (L = 1) runs on AVX-512 only.
static constexpr bool vellamund_resampler_group_built(int phases, bool wide, int group) {
    if (wide) {
        switch (phases) {
            case 1:
                return group == 5 || group == 6 || group == 8;
            case 2:
                return group == 4 || group == 5 || group == 8;
            case 3:
                return group == 4 || group == 5;
            case 4:
                return group == 2 || group == 4;
            case 6:
                return group == 2 || group == 3;
            case 8:
                return group == 2 || group == 3;
            default:
                return false;
        }
    }
    switch (phases) {
        case 2:
            return group == 4 || group == 5;
        case 3:
            return group == 3;
        case 4:
            return group == 3;
        case 6:
            return group == 2;
        case 8:
            return group == 1;
        default:
            return false;
    }
}

struct vellamund_resampler_kernels {
    // Output k of a block sits at input time k * input_step / phase_count
    // past the first output's; its taps start at input[base]. bank holds
    // rows rows of taps (a multiple of 32) taps.
    void (*filter_block)(const float* bank, int taps, int rows, int phase_count, int input_step, const float* input,
                         float* dst, int output_frames);
    // Upsampling by a whole factor; false when the factor has no kernel.
    bool (*upsample_block)(int factor, const float* bank, int taps, const float* input, float* dst, int input_frames);
    // Input streams of a whole-step ratio m: streams[s][n] = x[m n + s].
    void (*split_streams)(int m, const float* x, float* streams, int stream_length, int n_full);
    // dst[t L + p] = out[p stride + t], L = phases.
    void (*interleave_phases)(int phases, const float* out, int stride, float* dst, int count);
    // The block loops: the phase-major one is null below AVX2.
    vellamund_resampler_phase_block_fn phase_block;
    vellamund_resampler_lane_block_fn lane_block;
    // Floats per vector of the block loops (16 with AVX-512, 8 with AVX2, 4
    // with SSE2).
    int vector_width;
};

VLM_DECLARE_KERNELS(vellamund_resampler_kernels, resampler_kernels)
