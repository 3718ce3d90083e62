#pragma once

// A NaN or infinity from one bad caller buffer would stay for good in the
// recursive state of the resampler, renderer and limiter, so such samples are
// silenced at the door: dst gets 0 for them and every finite sample of src
// bounded to +-headroom. src may equal dst.
void vellamund_bound_input(const float* src, float* dst, int n, float headroom);
