// Parameter tables for neural-denoiser tests that must not depend on the
// trained weights.
#pragma once

#include <vector>

namespace dfn_test {

// Float count of each of the 48 layers, in table order.
inline std::vector<int> layer_sizes() {
    const int gru = 6 * 65536 + 6 * 256;
    return {576, 256,    192,   4096, 256,  192, 4096,  256, 192, 4096, 256,  576, 4096, 256,  192, 4096,
            256, 196608, 32768, gru,  8192, gru, 16384, 64,  256, 192,  4096, 256, 64,   256,  192, 4096,
            256, 64,     256,   192,  4096, 256, 64,    256, 192, 4,    1600, 100, 40,   8192, gru, 30720};
}

// Offset of layer n (1-based) in the table.
inline size_t layer_offset(int n) {
    const auto sizes = layer_sizes();
    size_t off = 0;
    for (int i = 1; i < n; ++i) off += static_cast<size_t>(sizes[i - 1]);
    return off;
}

// All zeros except layer 42's beta = 30 (every band gain 1) and layer 45's
// beta[8] = 1 (tap 4, real part 1): the model becomes an exact delay.
inline std::vector<float> identity_table() {
    std::vector<float> t(layer_offset(49), 0.0f);
    t[layer_offset(42) + 1] = 30.0f;
    t[layer_offset(45) + 10 + 8] = 1.0f;
    return t;
}

// The identity table, built once for the whole test program.
inline const std::vector<float>& shared_identity_table() {
    static const std::vector<float> table = identity_table();
    return table;
}

}  // namespace dfn_test
