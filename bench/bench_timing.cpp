/*
 * Thread CPU time and a full-width streaming read of floats: the reference that the benchmarks
 * time themselves against in the same run.
 */
#include "bench_timing.h"

#include <time.h>

#include "dsp/primitives/vellamund_simd.h"

namespace bench_timing {

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

VLM_CLONES_AVX512 __attribute__((noinline)) float read_stream(const float* data, size_t count) {
    vlm_f32x16 s0{}, s1{}, s2{}, s3{};
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        s0 += VLM_LOAD16(data + i);
        s1 += VLM_LOAD16(data + i + 16);
        s2 += VLM_LOAD16(data + i + 32);
        s3 += VLM_LOAD16(data + i + 48);
    }
    const vlm_f32x16 s = (s0 + s1) + (s2 + s3);
    float total = 0.0f;
    for (int k = 0; k < 16; ++k) total += s[k];
    // The tail left after the last full group of 64 floats is summed here one float at a time, and
    // so is the whole array when count is under 64.
    for (; i < count; ++i) total += data[i];
    return total;
}

}  // namespace bench_timing
