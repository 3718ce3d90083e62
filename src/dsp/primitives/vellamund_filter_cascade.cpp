/*
 * Combines IIR filters into one 512-bin frequency response and applies it block by block.
 * add_filter rebuilds that response from every stored filter's coefficient spectra, and apply
 * multiplies a block's spectrum by it and transforms back. The real-input FFT's staging buffer is
 * shared by both paths, so each clears it whenever leftover samples would reach a shorter input.
 */
#include "dsp/primitives/vellamund_filter_cascade.h"

#include "dsp/primitives/vellamund_fft.h"

namespace vellamund_equal_loudness {
const float order10_a[order10_size] = {1.0f,      -3.846646f,  7.8150167f, -11.341703f, 13.055042f, -12.287599f,
                                       9.482938f, -5.8725786f, 2.7546587f, -0.8698438f, 0.13919315f};
const float order10_b[order10_size] = {0.038575996f,  -0.021603672f,  -0.0012339532f, -9.291678e-05f,
                                       -0.016552603f, 0.021615269f,   -0.020740451f,  0.0059429808f,
                                       0.0030642801f, 0.00012025322f, 0.0028846369f};
const float highpass_a[highpass_size] = {1.0f, -1.9722338f, 0.972614f};
const float highpass_b[highpass_size] = {0.9862119f, -1.9724238f, 0.9862119f};
}  // namespace vellamund_equal_loudness

vellamund_filter_cascade::vellamund_filter_cascade() {
    try {
        response = dsp_malloc_complex(response_size);
        spectrum = dsp_malloc_complex(response_size);
        real_fft.reset(new vellamund_fft(response_size, true));
        complex_fft.reset(new vellamund_fft(response_size, false));
    } catch (...) {
        dsp_free(response);
        dsp_free(spectrum);
        throw;
    }
    filters.reserve(30);
    // All ones is the identity response: with no filters, apply returns its input unchanged,
    // because the inverse's 1/n undoes the unscaled forward transform.
    dsp_set_complex(response, dsp_complex{1.0f, 0.0f}, response_size);
    dsp_zero_complex(spectrum, response_size);
}

vellamund_filter_cascade::~vellamund_filter_cascade() {
    dsp_free(response);
    dsp_free(spectrum);
    filters.clear();
}

void vellamund_filter_cascade::add_filter(int n, const float* a, const float* b) {
    filters.emplace_back(new vellamund_filter(n, a, b));
    // Resetting to ones means the product is rebuilt over every filter once, rather than
    // multiplied onto the previous result.
    dsp_set_complex(response, dsp_complex{1.0f, 0.0f}, response_size);
    for (const auto& filter : filters) {
        std::unique_ptr<dsp_complex, void (*)(void*)> denominator_block(dsp_malloc_complex(response_size), dsp_free);
        std::unique_ptr<dsp_complex, void (*)(void*)> numerator_block(dsp_malloc_complex(response_size), dsp_free);
        dsp_complex* denominator = denominator_block.get();
        dsp_complex* numerator = numerator_block.get();
        const int order = filter->get_order();
        // Coefficient sets are shorter than the blocks the object sees
        // later: clear the staging area after each so no value lingers.
        real_fft->forward_real(filter->get_a(), order, denominator, response_size);
        real_fft->clear_input_scratch();
        real_fft->forward_real(filter->get_b(), order, numerator, response_size);
        real_fft->clear_input_scratch();
        // As in apply, the second argument receives the result: numerator becomes b's spectrum
        // divided by a's, bin by bin, and that ratio is then multiplied into response.
        dsp_divide_complex_in_place(denominator, numerator, response_size);
        dsp_multiply_complex_in_place(numerator, response, response_size);
    }
}

void vellamund_filter_cascade::apply(const float* in, float* out, int count) {
    if (count > response_size) count = response_size;
    // A shorter block than the last would pick up the last one's tail from
    // the transform's staging area.
    if (count < staged_count) real_fft->clear_input_scratch();
    staged_count = count;
    real_fft->forward_real(in, count, spectrum, response_size);
    dsp_multiply_complex_in_place(response, spectrum, response_size);
    // The complex object computes the inverse; only the first count of the 512 real samples are
    // written to out.
    complex_fft->inverse_real(spectrum, out, count);
}
