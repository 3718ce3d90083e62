#include "dsp/spatial/vellamund_mix_sum_kernels.h"

#include "dsp/primitives/vellamund_simd.h"
#include "dsp/spatial/vellamund_mix_sum.h"

namespace VLM_KERNEL_NAMESPACE {

namespace {

constexpr float mono_to_stereo = 0.70710677f;

// Products are rounded before they are added (no fused multiply-add), so
// every level gives the same mix, and a block scaled here mixes like a block
// scaled into a copy first.
__attribute__((optimize("fp-contract=off"))) void add_block_to_mix(const float* __restrict block, float gain,
                                                                   int channels, float* __restrict left,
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

// Sixteen samples of one channel; loads and stores need no alignment.
using mix_lanes = vlm_f32x16;

// Thirty-two samples at a time (sixty-four when every block is mono), summed
// in registers over every term in term order; each sample sees the same
// operations in the same order as adding the terms one by one into a zeroed
// mix, so the result is bit for bit the same.
__attribute__((optimize("fp-contract=off"))) void sum_blocks_to_mix(const dsp_mix_term* __restrict terms, int count,
                                                                    float* __restrict left, float* __restrict right,
                                                                    int n) {
    bool mono = true;
    for (int k = 0; k < count; ++k) mono &= terms[k].right == nullptr;
    int i = 0;
    if (mono) {
        // Only mono blocks: both sides get the same sum, formed once, and
        // sixty-four samples at a time keep four sums in flight, as each
        // waits on its last addition.
        for (; i + 64 <= n; i += 64) {
            mix_lanes s0{}, s1{}, s2{}, s3{};
            for (int k = 0; k < count; ++k) {
                const dsp_mix_term& t = terms[k];
                mix_lanes a = *reinterpret_cast<const mix_lanes*>(t.left + i);
                mix_lanes b = *reinterpret_cast<const mix_lanes*>(t.left + i + 16);
                mix_lanes c = *reinterpret_cast<const mix_lanes*>(t.left + i + 32);
                mix_lanes d = *reinterpret_cast<const mix_lanes*>(t.left + i + 48);
                if (t.gain != 1.0f) {
                    a *= t.gain;
                    b *= t.gain;
                    c *= t.gain;
                    d *= t.gain;
                }
                s0 += a * mono_to_stereo;
                s1 += b * mono_to_stereo;
                s2 += c * mono_to_stereo;
                s3 += d * mono_to_stereo;
            }
            *reinterpret_cast<mix_lanes*>(left + i) = s0;
            *reinterpret_cast<mix_lanes*>(left + i + 16) = s1;
            *reinterpret_cast<mix_lanes*>(left + i + 32) = s2;
            *reinterpret_cast<mix_lanes*>(left + i + 48) = s3;
            *reinterpret_cast<mix_lanes*>(right + i) = s0;
            *reinterpret_cast<mix_lanes*>(right + i + 16) = s1;
            *reinterpret_cast<mix_lanes*>(right + i + 32) = s2;
            *reinterpret_cast<mix_lanes*>(right + i + 48) = s3;
        }
    }
    for (; i + 32 <= n; i += 32) {
        mix_lanes l0{}, l1{}, r0{}, r1{};
        for (int k = 0; k < count; ++k) {
            const dsp_mix_term& t = terms[k];
            mix_lanes a = *reinterpret_cast<const mix_lanes*>(t.left + i);
            mix_lanes b = *reinterpret_cast<const mix_lanes*>(t.left + i + 16);
            if (t.gain != 1.0f) {
                a *= t.gain;
                b *= t.gain;
            }
            if (t.right == nullptr) {
                a *= mono_to_stereo;
                b *= mono_to_stereo;
                l0 += a;
                l1 += b;
                r0 += a;
                r1 += b;
            } else {
                mix_lanes c = *reinterpret_cast<const mix_lanes*>(t.right + i);
                mix_lanes d = *reinterpret_cast<const mix_lanes*>(t.right + i + 16);
                if (t.gain != 1.0f) {
                    c *= t.gain;
                    d *= t.gain;
                }
                l0 += a;
                l1 += b;
                r0 += c;
                r1 += d;
            }
        }
        *reinterpret_cast<mix_lanes*>(left + i) = l0;
        *reinterpret_cast<mix_lanes*>(left + i + 16) = l1;
        *reinterpret_cast<mix_lanes*>(right + i) = r0;
        *reinterpret_cast<mix_lanes*>(right + i + 16) = r1;
    }
    for (; i < n; ++i) {
        float l = 0.0f, r = 0.0f;
        for (int k = 0; k < count; ++k) {
            const dsp_mix_term& t = terms[k];
            float a = t.left[i];
            if (t.gain != 1.0f) a *= t.gain;
            if (t.right == nullptr) {
                a *= mono_to_stereo;
                l += a;
                r += a;
            } else {
                float c = t.right[i];
                if (t.gain != 1.0f) c *= t.gain;
                l += a;
                r += c;
            }
        }
        left[i] = l;
        right[i] = r;
    }
}

}  // namespace

extern const vellamund_mix_sum_kernels mix_sum_kernels = {add_block_to_mix, sum_blocks_to_mix};

}  // namespace VLM_KERNEL_NAMESPACE
