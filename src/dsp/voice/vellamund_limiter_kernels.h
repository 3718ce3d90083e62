// The limiter's per-block loops, compiled once per instruction-set level
// (see vellamund_cpu_level.h). Every level gives the same samples: the peaks
// and window maxima are exact, the gains are one division each and the
// samples one product each, and the envelope runs the same operations in the
// same order on every level (sixteen lanes, products rounded before sums).
#pragma once

#include "dsp/primitives/vellamund_cpu_level.h"

struct vellamund_limiter_kernels {
    // Peak of each frame into history: the larger magnitude of left and
    // right (right null: left only), a non-finite sample in either one as
    // 9e20, at least floor. Returns whether any lies above floor.
    bool (*frame_peaks)(const float* left, const float* right, float* history, float floor, int n);
    // Whether every sample of x is finite with a magnitude at most ceiling
    // (a positive finite value): reads only, for the blocks of a limiter at
    // rest.
    bool (*all_within)(const float* x, float ceiling, int n);
    // The largest of width consecutive peaks p (span of them) from each of
    // the first n positions into windows (scratch: span floats, may be p);
    // each position's floor into floors: its peak a hair raised when above
    // the ceiling, else the ceiling.
    void (*window_maxima)(const float* p, float* scratch, float* windows, int span, int width, int n, float ceiling,
                          float* floors);
    // The lag peaks waiting from the previous block (waiting) and
    // frame_peaks into history + lag, then window_maxima of width lag + 1
    // over history (span n + lag) in one go. history[0, lag) is left as it
    // was where the windows are taken without it.
    void (*peaks_and_windows)(const float* left, const float* right, const float* waiting, float* history,
                              float* scratch, float* windows, float* floors, float ceiling, int lag, int n);
    // The attack/release envelope over held peaks, raised to floors, from
    // envelope into out; returns the last sample's. held, floors and out hold
    // n + 64 floats, t_attack and t_release n + 64 floats from index -1
    // (scratch); the sixteen past n of held, floors and both recursions and
    // the recursions' [-1] are set to the ceiling first (a run reads no
    // further). The powers c^0..c^64 of each coefficient.
    float (*follow_envelope)(float* held, float* floors, float* out, float* t_attack, float* t_release,
                             const float* attack_powers, const float* release_powers, float ceiling, float envelope,
                             int n);
    // gain[i] = ceiling / gain[i] (the envelope) for i < n, formed once for
    // both channels, and y[i] = gain[i] x x[i - lag] for i in [lag, n); x
    // may equal y.
    void (*scale_forming_gains)(const float* x, float* y, float* gain, float ceiling, int lag, int n);
    // y[i] = gain[i] x x[i - lag] for i in [lag, n); x may equal y.
    void (*scale_delayed)(const float* x, float* y, const float* gain, int lag, int n);
};

VLM_DECLARE_KERNELS(vellamund_limiter_kernels, limiter_kernels)
