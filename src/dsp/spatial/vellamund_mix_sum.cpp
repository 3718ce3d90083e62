#include "dsp/spatial/vellamund_mix_sum.h"
#include "dsp/primitives/vellamund_simd.h"

namespace {
constexpr float mono_to_stereo = 0.70710677f;
}  // namespace

// Kept apart from the mixer: the loader picks the instruction set here, and
// the mixer's locking stays visible to the thread checker.
VLM_CLONES_AVX2
void dsp_add_block_to_mix(const float* __restrict block, float gain, int channels, float* __restrict left,
                          float* __restrict right, int n) {
    if (channels == 1) {
        if (gain == 1.0f) {
            for (int i = 0; i < n; ++i) {
                const float v = block[i] * mono_to_stereo;
                left[i] += v;
                right[i] += v;
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const float v = (block[i] * gain) * mono_to_stereo;
                left[i] += v;
                right[i] += v;
            }
        }
    } else if (gain == 1.0f) {
        for (int i = 0; i < n; ++i) {
            left[i] += block[i];
            right[i] += block[n + i];
        }
    } else {
        for (int i = 0; i < n; ++i) {
            left[i] += block[i] * gain;
            right[i] += block[n + i] * gain;
        }
    }
}
