// A list of IIR filters applied together through their combined frequency
// response on 512 frequencies: one forward and one inverse 512-point transform
// per block, whatever the number of filters.
#pragma once

#include <memory>
#include <vector>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_filter.h"

class vellamund_fft;

class vellamund_filter_cascade {
public:
    static constexpr int response_size = 512;

    vellamund_filter_cascade();
    ~vellamund_filter_cascade();

    vellamund_filter_cascade(const vellamund_filter_cascade&) = delete;
    vellamund_filter_cascade& operator=(const vellamund_filter_cascade&) = delete;

    // Appends a filter of n coefficients per set and recomputes the response.
    void add_filter(int n, const float* a, const float* b);
    // Circular convolution of in[0..count) (count at most 512) with the
    // cascade's impulse response folded onto 512 samples; no state is kept.
    void apply(const float* in, float* out, int count);

    const dsp_complex* get_response() const { return response; }
    int get_filter_count() const { return static_cast<int>(filters.size()); }

private:
    std::vector<std::unique_ptr<vellamund_filter>> filters;
    dsp_complex* response = nullptr;
    dsp_complex* spectrum = nullptr;
    std::unique_ptr<vellamund_fft> real_fft;
    std::unique_ptr<vellamund_fft> complex_fft;
    int staged_count = 0;
};

// The 48000 Hz equal-loudness weighting of the ReplayGain loudness measure:
// an order-10 filter followed by an order-2 high-pass.
namespace vellamund_equal_loudness {
constexpr int order10_size = 11;
extern const float order10_a[order10_size];
extern const float order10_b[order10_size];
constexpr int highpass_size = 3;
extern const float highpass_a[highpass_size];
extern const float highpass_b[highpass_size];
}  // namespace vellamund_equal_loudness
