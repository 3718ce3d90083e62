#include "core/vellamund_input_bound_kernels.h"

#include <cfloat>

namespace VLM_KERNEL_NAMESPACE {

namespace {

// Written without branches so that it vectorises, as wide as the level
// allows; builtins rather than std::min and std::max, whose out-of-line
// copies at -O0 would leave this object.
void bound(const float* src, float* dst, int n, float headroom) {
    for (int i = 0; i < n; ++i) {
        const float v = src[i];
        // NaN and both infinities fail the comparison.
        const float finite = __builtin_fabsf(v) <= FLT_MAX ? v : 0.0f;
        const float low = finite > -headroom ? finite : -headroom;
        dst[i] = low < headroom ? low : headroom;
    }
}

}  // namespace

extern const vellamund_input_bound_kernels input_bound_kernels = {bound};

}  // namespace VLM_KERNEL_NAMESPACE
