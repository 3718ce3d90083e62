#include "core/vellamund_input_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/primitives/vellamund_simd.h"

// Kept apart from the participant: the loader picks the instruction set
// here, and the participant's locking stays visible to the thread checker.
// Written without branches so that it vectorises, as wide as the processor
// allows.
#if VLM_HAVE_SIMD_VARIANTS
VLM_CLONES_AVX512
#endif
void vellamund_bound_input(const float* src, float* dst, int n, float headroom) {
    for (int i = 0; i < n; ++i) {
        const float v = src[i];
        // NaN and both infinities fail the comparison.
        const float finite = std::fabs(v) <= std::numeric_limits<float>::max() ? v : 0.0f;
        dst[i] = std::min(std::max(finite, -headroom), headroom);
    }
}
