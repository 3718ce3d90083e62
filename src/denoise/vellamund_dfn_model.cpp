/*
 * Builds the denoising network from one flat float table and runs it frame by frame. The
 * constructor slices the table in a fixed layer order and checks that exactly parameter_count
 * floats were used. It then finds the 4 to 8 kHz bands and lays out all working tensors in two
 * aligned allocations. run encodes each window (features, ERB and complex encoders, deep-filter
 * path), passes both frames through the embedding and two decoders with paired layer calls, and
 * hands the gains and filter coefficients to synthesis. copy_state_from copies the recurrent
 * states and every working buffer.
 */
#include "denoise/vellamund_dfn_model.h"

#include <cstring>

#include "base/vellamund_exception.h"
#include "denoise/vellamund_dfn_analysis.h"
#include "denoise/vellamund_dfn_synthesis.h"
#include "vellamund.h"
#include "denoise/vellamund_neural_network.h"
#include "vlm_logger.h"

// The trained table, embedded by src/denoise/weights/vellamund_dfn_weights.S.
extern "C" const float vellamund_dfn_weights[];
// Its byte distance from vellamund_dfn_weights gives the size of the embedded table.
extern "C" const char vellamund_dfn_weights_end[];

namespace {

constexpr int kChannels = 64;
constexpr int erb = 32;
constexpr int df_bins = 96;
constexpr int kOrder = 5;
constexpr int hidden = 256;
// 4 and 8 kHz in 100 Hz bins.
constexpr int presence_low_bin = 40;
constexpr int presence_high_bin = 80;

// Adds src into acc; used for the skip connections and the residual GRU outputs.
void add_in_place(const float* src, float* acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] += src[i];
}

}  // namespace

const float* vellamund_dfn_model::default_parameters() { return vellamund_dfn_weights; }

// The model learned speech above 8 kHz from little real data and takes it for
// noise. Where the voice is heard at 4 to 8 kHz it goes on above, so no band
// reaching above 8 kHz gets less gain than the most open band of 4 to 8 kHz.
void vellamund_dfn_model::guard_high_bands(float* gains) const {
    // presence is the largest gain in the 4 to 8 kHz bands, and every band from guarded_first up
    // is raised to at least that value. For example, presence gains of 0.3 and 0.7 lift a higher
    // band from 0.2 to 0.7.
    float presence = 0.0f;
    for (int b = presence_first; b <= presence_last; ++b) presence = gains[b] > presence ? gains[b] : presence;
    for (int b = guarded_first; b < erb; ++b) gains[b] = gains[b] > presence ? gains[b] : presence;
}

vellamund_dfn_model::vellamund_dfn_model(int /*sample_rate*/, const float* parameters) {
    const float* w = parameters ? parameters : default_parameters();
    // A caller's table has no end symbol, so for it only the count of floats read by the layers is
    // checked, further down.
    if (!parameters && vellamund_dfn_weights_end - reinterpret_cast<const char*>(vellamund_dfn_weights) !=
                           static_cast<long>(sizeof(float)) * parameter_count)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "DFN weight table has the wrong size");
    try {
        analysis = new vellamund_dfn_analysis(480.0f, 240.0f, erb, df_bins, 3);
        analysis->get_band_widths(band_widths);
        // A band counts as presence only if it lies wholly inside bins 40 to 80. guarded_first is
        // set only while it still equals erb, so the first band ending past bin 80 is chosen; a
        // band spanning 76 to 84 would be guarded but not presence.
        for (int b = 0, start = 0; b < erb; start += band_widths[b], ++b) {
            if (start >= presence_low_bin && start + band_widths[b] <= presence_high_bin) {
                if (presence_last < 0) presence_first = b;
                presence_last = b;
            }
            if (start + band_widths[b] > presence_high_bin && guarded_first == erb) guarded_first = b;
        }

        // take returns the cursor and moves it on by n. The order of the make_ calls below
        // therefore fixes the table layout, and reordering them reads the wrong weights.
        auto take = [&w](int n) {
            const float* t = w;
            w += n;
            return t;
        };
        // There are cout x (cin / groups) x kh x kw weights. Layer 1 takes 64 x 1 x 3 x 3 = 576;
        // layer 3, with groups = gcd(64, 64) = 64, takes 64 x 1 x 1 x 3 = 192.
        auto make_conv = [&](int n, int h, int width, int cin, int kh, int kw, int stride, int cout, int groups) {
            conv[n] = new vellamund_conv2d(h, width, cin, take(cout * (cin / groups) * kh * kw), kh, kw, stride, cout,
                                           0, 0, groups);
        };
        // Four vectors per norm, read from the table in the order gamma, beta, mean, var.
        auto make_norm = [&](int n, int channels, int width) {
            const float* gamma = take(channels);
            const float* beta = take(channels);
            const float* mean = take(channels);
            const float* var = take(channels);
            norm[n] = new vellamund_batch_norm(gamma, beta, mean, var, channels, 1, width);
        };
        auto make_linear = [&](int n, int in, int out) {
            // The linear layer is split into 8 groups, so it holds in x out / 8 weights; for
            // example, 3072 x 512 / 8 = 196608.
            linear[n] = new vellamund_grouped_linear(take(in * out / 8), in, out, 8);
        };
        // Six hidden x hidden matrices come first, then six bias vectors: 6 x 65536 + 6 x 256 =
        // 394752 floats per GRU.
        auto make_gru = [&](int n) {
            const float* m[12];
            for (int i = 0; i < 6; ++i) m[i] = take(hidden * hidden);
            for (int i = 6; i < 12; ++i) m[i] = take(hidden);
            gru[n] = new vellamund_gru(hidden, hidden, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9],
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
        // The table span of layers 18 and 19, prefetched while the encoders run.
        embedding_table = reinterpret_cast<const char*>(w);
        make_linear(18, 3072, 512);
        make_linear(19, 1024, 256);
        embedding_table_end = reinterpret_cast<const char*>(w);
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
        // The span of layers 46 and 47, prefetched while the gain decoder runs.
        df_decoder_table = reinterpret_cast<const char*>(w);
        make_linear(46, 256, 256);
        make_gru(47);
        df_decoder_table_end = reinterpret_cast<const char*>(w);
        make_linear(48, 256, 960);
        // A table that is too short or too long is caught here, because the layers must read
        // exactly parameter_count floats.
        if (w - (parameters ? parameters : default_parameters()) != parameter_count)
            throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                      "DFN layers read %i parameters instead of %i",
                                      static_cast<int>(w - (parameters ? parameters : default_parameters())),
                                      parameter_count);

        synthesis = new vellamund_dfn_synthesis(241, band_widths, erb, df_bins, kOrder);

        // These tensors are shared by both frames; the frame_sizes are reserved once per frame.
        // Every size is rounded up to a multiple of 16 floats. 30720 = 64 channels x 5 frames x 96
        // bins of filter history.
        const int shared_sizes[] = {6144, 3072, 6144, 2048, 2048, 960, 30720};
        float** shared_slots[] = {&c0, &c1, &t96, &p, &q, &path, &cplx_history};
        const int frame_sizes[] = {96,  576, 2048, 1024, 512, 512, 3072, 1024, 256,
                                   256, 256, 512,  2048, 32,  32,  960,  960};
        int total = 0;
        for (int s : shared_sizes) total += (s + 15) / 16 * 16;
        // Room is reserved for two frame_tensors, the two windows of forward_pair.
        for (int s : frame_sizes) total += 2 * ((s + 15) / 16 * 16);
        buffers = dsp_malloc_float(total);
        buffer_floats = total;
        // Per frame: the 241-bin spectrum, then the 5 x 96 coefficients.
        const int spectrum_size = (241 + 7) / 8 * 8;
        complex_count = 2 * (spectrum_size + kOrder * df_bins);
        complex_buffers = dsp_malloc_complex(complex_count);
        // cplx_history must start at zero, and copy_state_from copies these buffers whole.
        std::memset(buffers, 0, sizeof(float) * total);
        dsp_zero_complex(complex_buffers, complex_count);
        float* at = buffers;
        for (size_t i = 0; i < sizeof(shared_sizes) / sizeof(shared_sizes[0]); ++i) {
            *shared_slots[i] = at;
            at += (shared_sizes[i] + 15) / 16 * 16;
        }
        dsp_complex* complex_at = complex_buffers;
        for (frame_tensors& t : frame) {
            float** slots[] = {&t.erb_features, &t.complex_features, &t.e0,    &t.e1,     &t.e2,       &t.e3,
                               &t.flat,         &t.emb_in,           &t.emb,   &t.u,      &t.v,        &t.d,
                               &t.dec,          &t.gain_logits,      &t.gains, &t.path_t, &t.coef_flat};
            for (size_t i = 0; i < sizeof(frame_sizes) / sizeof(frame_sizes[0]); ++i) {
                *slots[i] = at;
                at += (frame_sizes[i] + 15) / 16 * 16;
            }
            t.spectrum = complex_at;
            t.coefficients = complex_at + spectrum_size;
            complex_at += spectrum_size + kOrder * df_bins;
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
    // Unused slots are null, so one loop over all 49 indices covers every layer kind.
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
    dsp_free(complex_buffers);
    buffers = nullptr;
    complex_buffers = nullptr;
}

void vellamund_dfn_model::forward(const float* window, float* result) {
    const float* windows[1] = {window};
    float* results[1] = {result};
    run(windows, results, 1);
}

void vellamund_dfn_model::forward_pair(const float* first, const float* second, float* first_result,
                                       float* second_result) {
    const float* windows[2] = {first, second};
    float* results[2] = {first_result, second_result};
    run(windows, results, 2);
}

// Most stages are a convolution followed by its batch norm and a ReLU; the
// norm is always the next layer. A pointwise convolution's arithmetic leaves
// the memory idle: it fetches the weights that the layers after it will
// read (from prefetch_cursor on).
#define VLM_CONV_NORM_RELU(layer, in, out)                                         \
    do {                                                                           \
        conv[layer]->prefetch_during_next_forward(&prefetch_cursor, prefetch_end); \
        conv[layer]->forward(in, out);                                             \
        norm[(layer) + 1]->forward_relu(out, out);                                 \
    } while (0)

void vellamund_dfn_model::encode(frame_tensors& t, const float* window) {
    const int C = kChannels;
    call_count = vellamund_saturating_increment(call_count);
    analysis->analyse_frame(window, t.erb_features, t.complex_features, t.spectrum);

    // ERB encoder.
    VLM_CONV_NORM_RELU(1, t.erb_features, t.e0);
    // t96 is scratch between a convolution and the norm of the next stage.
    conv[3]->forward(t.e0, t96);
    VLM_CONV_NORM_RELU(4, t96, t.e1);
    conv[6]->forward(t.e1, t96);
    VLM_CONV_NORM_RELU(7, t96, t.e2);
    conv[9]->forward(t.e2, t96);
    VLM_CONV_NORM_RELU(10, t96, t.e3);

    // Complex encoder, first stage, and the deep-filter pathway's history.
    conv[12]->forward(t.complex_features, t96);
    VLM_CONV_NORM_RELU(13, t96, c0);
    // The first two frames never reach the deep-filter pathway.
    if (call_count == 3) std::memset(cplx_history, 0, sizeof(float) * C * kOrder * df_bins);
    // Each channel keeps the last 5 frames of 96 bins. The oldest frame is shifted out and c0's
    // newest frame is appended, so layer 43's 5 x 1 kernel sees them in time order.
    for (int c = 0; c < C; ++c) {
        float* h = cplx_history + c * kOrder * df_bins;
        std::memmove(h, h + df_bins, sizeof(float) * (kOrder - 1) * df_bins);
        std::memcpy(h + (kOrder - 1) * df_bins, c0 + c * df_bins, sizeof(float) * df_bins);
    }
    // The deep-filter pathway reads only this call's history.
    conv[43]->forward_temporal(cplx_history, path);
    VLM_CONV_NORM_RELU(44, path, t96);
    // Transposing gives bin-major order, 96 bins x 10 values, matching the i * 10 indexing of
    // coef_flat.
    nn_transpose(t96, t.path_t, 10, df_bins);

    conv[15]->forward(c0, t96);
    VLM_CONV_NORM_RELU(16, t96, c1);

    // Inputs of the embedding.
    nn_transpose(c1, t.flat, C, 48);
    nn_transpose(t.e3, t.emb_in, C, 8);
}

void vellamund_dfn_model::decode_gains(frame_tensors& t) {
    const int C = kChannels;
    // d is 8 bands x 64 channels = 512 floats from layer 23.
    nn_relu(t.d, t.d, 512);
    nn_transpose(t.d, t.dec, 8, C);

    // Each decoder stage adds its encoder skip connection (e3, e2, e1, e0) before its convolution.
    VLM_CONV_NORM_RELU(24, t.e3, q);
    add_in_place(t.dec, q, C * 8);
    conv[26]->forward(q, p);
    VLM_CONV_NORM_RELU(27, p, q);  // D3

    VLM_CONV_NORM_RELU(29, t.e2, p);
    add_in_place(q, p, C * 8);
    tconv[31]->forward(p, q);
    VLM_CONV_NORM_RELU(32, q, p);  // D2

    VLM_CONV_NORM_RELU(34, t.e1, q);
    add_in_place(p, q, C * 16);
    tconv[36]->forward(q, p);
    VLM_CONV_NORM_RELU(37, p, q);  // D1

    VLM_CONV_NORM_RELU(39, t.e0, p);
    add_in_place(q, p, C * 32);
    // Layer 41 has a single output channel over 32 bands: one gain logit per ERB band.
    conv[41]->forward(p, t.gain_logits);
    norm[42]->forward(t.gain_logits, t.gain_logits);
    nn_sigmoid(t.gain_logits, t.gains, erb);
    if (high_band_guard) guard_high_bands(t.gains);
}

// Calls run layer by layer: the stateless stages of both calls in any
// order, the recurrent ones (features, GRUs, synthesis) call by call.
void vellamund_dfn_model::run(const float* const* windows, float* const* results, int count) {
    frame_tensors& a = frame[0];
    frame_tensors& b = frame[1];
    // Paired calls use forward2 on both frames; a single call uses forward on frame 0 only.
    const bool pair = count == 2;
    // The encoders' arithmetic fetches the embedding's tables, the gain
    // decoder's those of the deep-filter decoder.
    prefetch_cursor = embedding_table;
    prefetch_end = embedding_table_end;
    for (int f = 0; f < count; ++f) encode(frame[f], windows[f]);

    // Embedding.
    if (pair)
        linear[18]->forward2(a.flat, b.flat, a.emb_in + 512, b.emb_in + 512);
    else
        linear[18]->forward(a.flat, a.emb_in + 512);
    for (int f = 0; f < count; ++f) nn_relu(frame[f].emb_in + 512, frame[f].emb_in + 512, 512);
    if (pair)
        linear[19]->forward2(a.emb_in, b.emb_in, a.u, b.u);
    else
        linear[19]->forward(a.emb_in, a.u);
    for (int f = 0; f < count; ++f) nn_relu(frame[f].u, frame[f].u, hidden);
    if (pair)
        gru[20]->forward2(a.u, b.u, a.emb, b.emb);
    else
        gru[20]->forward(a.u, a.emb);

    // ERB decoder.
    if (pair)
        linear[21]->forward2(a.emb, b.emb, a.u, b.u);
    else
        linear[21]->forward(a.emb, a.u);
    for (int f = 0; f < count; ++f) nn_relu(frame[f].u, frame[f].u, hidden);
    if (pair)
        gru[22]->forward2(a.u, b.u, a.v, b.v);
    else
        gru[22]->forward(a.u, a.v);
    // The GRU input is added to its output as a residual.
    for (int f = 0; f < count; ++f) add_in_place(frame[f].u, frame[f].v, hidden);
    if (pair)
        linear[23]->forward2(a.v, b.v, a.d, b.d);
    else
        linear[23]->forward(a.v, a.d);
    prefetch_cursor = df_decoder_table;
    prefetch_end = df_decoder_table_end;
    for (int f = 0; f < count; ++f) decode_gains(frame[f]);

    // Deep-filter decoder.
    if (pair)
        linear[46]->forward2(a.emb, b.emb, a.u, b.u);
    else
        linear[46]->forward(a.emb, a.u);
    for (int f = 0; f < count; ++f) nn_relu(frame[f].u, frame[f].u, hidden);
    if (pair)
        gru[47]->forward2(a.u, b.u, a.v, b.v);
    else
        gru[47]->forward(a.u, a.v);
    for (int f = 0; f < count; ++f) add_in_place(frame[f].u, frame[f].v, hidden);
    if (pair)
        linear[48]->forward2(a.v, b.v, a.coef_flat, b.coef_flat);
    else
        linear[48]->forward(a.v, a.coef_flat);
    for (int f = 0; f < count; ++f) {
        frame_tensors& t = frame[f];
        // The coefficients are tanh of the decoder output plus the convolutional path. For bin i
        // and order k the real part is at i * 10 + 2k and the imaginary part follows; bin 3, order
        // 2 uses 34 and 35.
        nn_tanh(t.coef_flat, t.coef_flat, 10 * df_bins);
        add_in_place(t.path_t, t.coef_flat, 10 * df_bins);
        for (int k = 0; k < kOrder; ++k)
            for (int i = 0; i < df_bins; ++i)
                t.coefficients[k * df_bins + i] = {t.coef_flat[i * 10 + 2 * k], t.coef_flat[i * 10 + 2 * k + 1]};
        // The spectrum is the one analyse_frame returned, from two windows back, so the gains and
        // coefficients are applied to that older frame.
        synthesis->apply(results[f], t.spectrum, t.gains, t.coefficients);
    }
    last = count - 1;
}

// The other model must have the same geometry, because the buffers are copied by length. Only GRU
// slots present in both models are copied.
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
    dsp_copy(reinterpret_cast<const float*>(other.complex_buffers), reinterpret_cast<float*>(complex_buffers),
             2 * complex_count);
    last = other.last;
}
