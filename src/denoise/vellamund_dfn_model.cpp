#include "denoise/vellamund_dfn_model.h"

#include <cstring>

#include "core/vellamund_exception.h"
#include "denoise/vellamund_dfn_analysis.h"
#include "denoise/vellamund_dfn_synthesis.h"
#include "vellamund.h"
#include "vellamund_neural_network.h"
#include "vlm_logger.h"

// The trained table, embedded by src/denoise/weights/vellamund_dfn_weights.S.
extern "C" const float vellamund_dfn_weights[];
extern "C" const char vellamund_dfn_weights_end[];

namespace {

constexpr int kChannels = 64;
constexpr int kErb = 32;
constexpr int kDfBins = 96;
constexpr int kOrder = 5;
constexpr int kHidden = 256;
// 4 and 8 kHz in 100 Hz bins.
constexpr int kPresenceLowBin = 40;
constexpr int kPresenceHighBin = 80;

void add_in_place(const float* src, float* acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] += src[i];
}

}  // namespace

const float* vellamund_dfn_model::default_parameters() { return vellamund_dfn_weights; }

// The model learned speech above 8 kHz from little real data and takes it for
// noise. Where the voice is heard at 4 to 8 kHz it goes on above, so no band
// reaching above 8 kHz gets less gain than the most open band of 4 to 8 kHz.
void vellamund_dfn_model::guard_high_bands() {
    float presence = 0.0f;
    for (int b = presence_first; b <= presence_last; ++b) presence = gains[b] > presence ? gains[b] : presence;
    for (int b = guarded_first; b < kErb; ++b) gains[b] = gains[b] > presence ? gains[b] : presence;
}

vellamund_dfn_model::vellamund_dfn_model(int /*sample_rate*/, const float* parameters) {
    const float* w = parameters ? parameters : default_parameters();
    if (!parameters &&
        vellamund_dfn_weights_end - reinterpret_cast<const char*>(vellamund_dfn_weights) !=
            static_cast<long>(sizeof(float)) * parameter_count)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "DFN weight table has the wrong size");
    try {
        analysis = new vellamund_dfn_analysis(480.0f, 240.0f, kErb, kDfBins, 3);
        analysis->get_band_widths(band_widths);
        for (int b = 0, start = 0; b < kErb; start += band_widths[b], ++b) {
            if (start >= kPresenceLowBin && start + band_widths[b] <= kPresenceHighBin) {
                if (presence_last < 0) presence_first = b;
                presence_last = b;
            }
            if (start + band_widths[b] > kPresenceHighBin && guarded_first == kErb) guarded_first = b;
        }

        auto take = [&w](int n) {
            const float* t = w;
            w += n;
            return t;
        };
        auto make_conv = [&](int n, int h, int width, int cin, int kh, int kw, int stride, int cout, int groups) {
            conv[n] = new vellamund_conv2d(h, width, cin, take(cout * (cin / groups) * kh * kw), kh, kw, stride, cout,
                                           0, 0, groups);
        };
        auto make_norm = [&](int n, int channels, int width) {
            const float* gamma = take(channels);
            const float* beta = take(channels);
            const float* mean = take(channels);
            const float* var = take(channels);
            norm[n] = new vellamund_batch_norm(gamma, beta, mean, var, channels, 1, width);
        };
        auto make_linear = [&](int n, int in, int out) {
            linear[n] = new vellamund_grouped_linear(take(in * out / 8), in, out, 8);
        };
        auto make_gru = [&](int n) {
            const float* m[12];
            for (int i = 0; i < 6; ++i) m[i] = take(kHidden * kHidden);
            for (int i = 6; i < 12; ++i) m[i] = take(kHidden);
            gru[n] = new vellamund_gru(kHidden, kHidden, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9],
                                       m[10], m[11]);
        };
        auto make_tconv = [&](int n, int width) {
            tconv[n] = new vellamund_conv_transpose2d(1, width, kChannels, take(kChannels * 3), 1, 3, 0, 1, 0, 1, 1, 2,
                                                      kChannels);
        };
        const int C = kChannels;
        make_conv(1, 3, 32, 1, 3, 3, 1, C, nn_gcd(1, C));
        make_norm(2, C, 32);
        make_conv(3, 1, 32, C, 1, 3, 2, C, nn_gcd(C, C));
        make_conv(4, 1, 16, C, 1, 1, 1, C, 1);
        make_norm(5, C, 16);
        make_conv(6, 1, 16, C, 1, 3, 2, C, nn_gcd(C, C));
        make_conv(7, 1, 8, C, 1, 1, 1, C, 1);
        make_norm(8, C, 8);
        make_conv(9, 1, 8, C, 1, 3, 1, C, nn_gcd(C, C));
        make_conv(10, 1, 8, C, 1, 1, 1, C, 1);
        make_norm(11, C, 8);
        make_conv(12, 3, 96, 2, 3, 3, 1, C, nn_gcd(2, C));
        make_conv(13, 1, 96, C, 1, 1, 1, C, 1);
        make_norm(14, C, 96);
        make_conv(15, 1, 96, C, 1, 3, 2, C, nn_gcd(C, C));
        make_conv(16, 1, 48, C, 1, 1, 1, C, 1);
        make_norm(17, C, 48);
        make_linear(18, 3072, 512);
        make_linear(19, 1024, 256);
        make_gru(20);
        make_linear(21, 256, 256);
        make_gru(22);
        make_linear(23, 256, 512);
        make_conv(24, 1, 8, C, 1, 1, 1, C, nn_gcd(C, C));
        make_norm(25, C, 8);
        make_conv(26, 1, 8, C, 1, 3, 1, C, nn_gcd(C, C));
        make_conv(27, 1, 8, C, 1, 1, 1, C, 1);
        make_norm(28, C, 8);
        make_conv(29, 1, 8, C, 1, 1, 1, C, nn_gcd(C, C));
        make_norm(30, C, 8);
        make_tconv(31, 8);
        make_conv(32, 1, 16, C, 1, 1, 1, C, 1);
        make_norm(33, C, 16);
        make_conv(34, 1, 16, C, 1, 1, 1, C, nn_gcd(C, C));
        make_norm(35, C, 16);
        make_tconv(36, 16);
        make_conv(37, 1, 32, C, 1, 1, 1, C, 1);
        make_norm(38, C, 32);
        make_conv(39, 1, 32, C, 1, 1, 1, C, nn_gcd(C, C));
        make_norm(40, C, 32);
        make_conv(41, 1, 32, C, 1, 3, 1, 1, nn_gcd(C, 1));
        make_norm(42, 1, 32);
        make_conv(43, 5, 96, C, 5, 1, 1, 10, nn_gcd(C, 10));
        make_conv(44, 1, 96, 10, 1, 1, 1, 10, 1);
        make_norm(45, 10, 96);
        make_linear(46, 256, 256);
        make_gru(47);
        make_linear(48, 256, 960);
        if (w - (parameters ? parameters : default_parameters()) != parameter_count)
            throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                      "DFN layers read %i parameters instead of %i",
                                      static_cast<int>(w - (parameters ? parameters : default_parameters())),
                                      parameter_count);

        synthesis = new vellamund_dfn_synthesis(241, band_widths, kErb, kDfBins, kOrder);

        const int sizes[] = {96, 576, 2048, 1024, 512, 512, 6144, 3072, 6144, 6144, 3072, 1024, 256, 256, 256, 512,
                             2048, 2048, 2048, 32, 32, 960, 960, 960, 30720};
        float** slots[] = {&erb_features, &complex_features, &e0, &e1, &e2, &e3, &c0, &c1, &t96, &t96b, &flat,
                           &emb_in, &emb, &u, &v, &d, &p, &q, &dec, &gain_logits, &gains, &path, &path_t,
                           &coef_flat, &cplx_history};
        int total = 0;
        for (int s : sizes) total += (s + 15) / 16 * 16;
        buffers = dsp_malloc_float(total);
        buffer_floats = total;
        spectrum = dsp_malloc_complex(241);
        coefficients = dsp_malloc_complex(kOrder * kDfBins);
        std::memset(buffers, 0, sizeof(float) * total);
        float* at = buffers;
        for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
            *slots[i] = at;
            at += (sizes[i] + 15) / 16 * 16;
        }
    } catch (...) {
        free_buffers();
        throw;
    }
}

vellamund_dfn_model::~vellamund_dfn_model() {
    vlm_logger::get_logger()->log(VLM_LOG_DEBUG, "Noise cancellation model: DFN (destroyed)");
    free_buffers();
}

void vellamund_dfn_model::free_buffers() {
    delete analysis;
    analysis = nullptr;
    for (int i = 0; i < 49; ++i) {
        delete conv[i];
        delete norm[i];
        delete tconv[i];
        delete linear[i];
        delete gru[i];
        conv[i] = nullptr;
        norm[i] = nullptr;
        tconv[i] = nullptr;
        linear[i] = nullptr;
        gru[i] = nullptr;
    }
    delete synthesis;
    synthesis = nullptr;
    dsp_free(buffers);
    dsp_free(spectrum);
    dsp_free(coefficients);
    buffers = nullptr;
    spectrum = nullptr;
    coefficients = nullptr;
}

void vellamund_dfn_model::forward(const float* window, float* result) {
    const int C = kChannels;
    call_count = vellamund_saturating_increment(call_count);
    analysis->analyse_frame(window, erb_features, complex_features, spectrum);

    // Most stages are a convolution followed by its batch norm and a ReLU;
    // the norm is always the next layer.
    auto conv_norm_relu = [this](int layer, const float* in, float* out, int n) {
        conv[layer]->forward(in, out);
        norm[layer + 1]->forward(out, out);
        nn_relu(out, out, n);
    };

    // ERB encoder.
    conv_norm_relu(1, erb_features, e0, C * 32);
    conv[3]->forward(e0, t96);
    conv_norm_relu(4, t96, e1, C * 16);
    conv[6]->forward(e1, t96);
    conv_norm_relu(7, t96, e2, C * 8);
    conv[9]->forward(e2, t96);
    conv_norm_relu(10, t96, e3, C * 8);

    // Complex encoder, first stage, and the deep-filter pathway's history.
    conv[12]->forward(complex_features, t96);
    conv_norm_relu(13, t96, c0, C * kDfBins);
    // The first two frames never reach the deep-filter pathway.
    if (call_count == 3) std::memset(cplx_history, 0, sizeof(float) * C * kOrder * kDfBins);
    for (int c = 0; c < C; ++c) {
        float* h = cplx_history + c * kOrder * kDfBins;
        std::memmove(h, h + kDfBins, sizeof(float) * (kOrder - 1) * kDfBins);
        std::memcpy(h + (kOrder - 1) * kDfBins, c0 + c * kDfBins, sizeof(float) * kDfBins);
    }
    conv[15]->forward(c0, t96);
    conv_norm_relu(16, t96, c1, C * 48);

    // Embedding.
    nn_transpose(c1, flat, C, 48);
    linear[18]->forward(flat, emb_in + 512);
    nn_relu(emb_in + 512, emb_in + 512, 512);
    nn_transpose(e3, emb_in, C, 8);
    linear[19]->forward(emb_in, u);
    nn_relu(u, u, kHidden);
    gru[20]->forward(u, emb);

    // ERB decoder.
    linear[21]->forward(emb, u);
    nn_relu(u, u, kHidden);
    gru[22]->forward(u, v);
    add_in_place(u, v, kHidden);
    linear[23]->forward(v, d);
    nn_relu(d, d, 512);
    nn_transpose(d, dec, 8, C);

    conv_norm_relu(24, e3, q, C * 8);
    add_in_place(dec, q, C * 8);
    conv[26]->forward(q, p);
    conv_norm_relu(27, p, q, C * 8);  // D3

    conv_norm_relu(29, e2, p, C * 8);
    add_in_place(q, p, C * 8);
    tconv[31]->forward(p, q);
    conv_norm_relu(32, q, p, C * 16);  // D2

    conv_norm_relu(34, e1, q, C * 16);
    add_in_place(p, q, C * 16);
    tconv[36]->forward(q, p);
    conv_norm_relu(37, p, q, C * 32);  // D1

    conv_norm_relu(39, e0, p, C * 32);
    add_in_place(q, p, C * 32);
    conv[41]->forward(p, gain_logits);
    norm[42]->forward(gain_logits, gain_logits);
    nn_sigmoid(gain_logits, gains, kErb);
    if (high_band_guard) guard_high_bands();

    // Deep-filter decoder.
    conv[43]->forward_temporal(cplx_history, path);
    conv_norm_relu(44, path, t96, 10 * kDfBins);
    nn_transpose(t96, path_t, 10, kDfBins);
    linear[46]->forward(emb, u);
    nn_relu(u, u, kHidden);
    gru[47]->forward(u, v);
    add_in_place(u, v, kHidden);
    linear[48]->forward(v, coef_flat);
    dsp_tanh(coef_flat, coef_flat, 10 * kDfBins);
    add_in_place(path_t, coef_flat, 10 * kDfBins);
    for (int k = 0; k < kOrder; ++k)
        for (int f = 0; f < kDfBins; ++f)
            coefficients[k * kDfBins + f] = {coef_flat[f * 10 + 2 * k], coef_flat[f * 10 + 2 * k + 1]};

    synthesis->apply(result, spectrum, gains, coefficients);
}

void vellamund_dfn_model::copy_state_from(const vellamund_dfn_model& other) {
    call_count = other.call_count;
    analysis->copy_state_from(*other.analysis);
    for (int i = 0; i < 49; ++i) {
        if (gru[i] != nullptr && other.gru[i] != nullptr) gru[i]->copy_state_from(*other.gru[i]);
    }
    synthesis->copy_state_from(*other.synthesis);
    // The working tensors include the deep filter's history; the rest is
    // rewritten by every call and copied along with it.
    dsp_copy(other.buffers, buffers, buffer_floats);
    dsp_copy(reinterpret_cast<const float*>(other.spectrum), reinterpret_cast<float*>(spectrum), 2 * 241);
    dsp_copy(reinterpret_cast<const float*>(other.coefficients), reinterpret_cast<float*>(coefficients),
             2 * kOrder * kDfBins);
}
