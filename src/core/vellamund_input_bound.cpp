#include "core/vellamund_input_bound.h"

#include "core/vellamund_input_bound_kernels.h"

// Kept apart from the participant, whose locking the thread checker sees:
// the bound itself is a kernel of each instruction-set level.
void vellamund_bound_input(const float* src, float* dst, int n, float headroom) {
    VLM_KERNELS(input_bound_kernels).bound(src, dst, n, headroom);
}
