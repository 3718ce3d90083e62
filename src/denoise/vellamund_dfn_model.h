// Streaming deep-filtering speech enhancement network ("DFN" in the log).
// One forward() call takes a 480-sample analysis window (successive windows
// advance by 240) and returns the 480 windowed synthesis samples of the frame
// two calls earlier: ERB and complex encoders, a grouped-linear/GRU embedding,
// an ERB decoder giving 32 band gains and a deep-filter decoder giving five
// complex taps for each of the 96 lowest bins.
#ifndef VELLAMUND_DFN_MODEL_H
#define VELLAMUND_DFN_MODEL_H

#include <cstdint>

#include "dsp/primitives/vellamund_dsp.h"

// Call counters run at 200 calls a second: a plain int would overflow after
// about 124 days. Only small values matter, so they stop at INT_MAX.
inline int vellamund_saturating_increment(int count) { return count < 2147483647 ? count + 1 : count; }

class vellamund_dfn_analysis;
class vellamund_dfn_synthesis;
class vellamund_conv2d;
class vellamund_conv_transpose2d;
class vellamund_batch_norm;
class vellamund_grouped_linear;
class vellamund_gru;

class vellamund_dfn_model {
public:
    static constexpr int parameter_count = 1517904;
    static constexpr int layer_count = 48;

    // The compiled-in trained table.
    static const float* default_parameters();

    // parameters: parameter_count floats in layer order, borrowed for the
    // model's life; null selects the compiled-in table. The sample rate is
    // not used (the model works at 48000 Hz).
    explicit vellamund_dfn_model(int sample_rate, const float* parameters = nullptr);
    ~vellamund_dfn_model();
    vellamund_dfn_model(const vellamund_dfn_model&) = delete;
    vellamund_dfn_model& operator=(const vellamund_dfn_model&) = delete;

    void forward(const float* window, float* result);
    // Takes over every state another model built from the same table has
    // gathered (frame histories, normalisations, recurrent states, call
    // count), as if this model had been given the other's windows.
    void copy_state_from(const vellamund_dfn_model& other);
    // Two successive calls in one: exactly forward(first, first_result) then
    // forward(second, second_result), but every weight table is read once
    // for both windows (the network's cost is mostly reading its weights).
    void forward_pair(const float* first, const float* second, float* first_result, float* second_result);

    int get_call_count() const { return call_count; }
    // The floor on the gains above 8 kHz (on by default); off gives the bare
    // network, as its training reference computes it.
    void set_high_band_guard(bool on) { high_band_guard = on; }
    // [64 channels][5 frames][96 bins], oldest frame first.
    const float* get_cplx_history() const { return cplx_history; }
    // Intermediate outputs of the last call, for tests.
    const float* get_gains() const { return frame[last].gains; }
    const dsp_complex* get_coefficients() const { return frame[last].coefficients; }
    const float* get_erb_features() const { return frame[last].erb_features; }
    const float* get_complex_features() const { return frame[last].complex_features; }

private:
    // Tensors that one call carries from one layer to the next; a pair of
    // calls runs layer by layer, so each call has its own.
    struct frame_tensors {
        float* erb_features;        // 3 x 32
        float* complex_features;    // 2 x 3 x 96
        dsp_complex* spectrum;      // 241
        float* e0;                  // 64 x 32
        float* e1;                  // 64 x 16
        float* e2;                  // 64 x 8
        float* e3;                  // 64 x 8
        float* flat;                // 3072
        float* emb_in;              // 1024
        float* emb;                 // 256
        float* u;                   // 256
        float* v;                   // 256
        float* d;                   // 512
        float* dec;                 // 64 x 32
        float* gain_logits;         // 32
        float* gains;               // 32
        float* path_t;              // 96 x 10
        float* coef_flat;           // 960
        dsp_complex* coefficients;  // 5 x 96
    };

    void free_buffers();
    void guard_high_bands(float* gains) const;
    void run(const float* const* windows, float* const* results, int count);
    // Everything before the embedding's linear layers: features, both
    // encoders and the deep-filter pathway's convolutions.
    void encode(frame_tensors& t, const float* window);
    void decode_gains(frame_tensors& t);

    int call_count = 0;
    bool high_band_guard = true;
    int16_t band_widths[32];
    // Bands wholly within 4 to 8 kHz, and the first band reaching above 8 kHz.
    int presence_first = 0;
    int presence_last = -1;
    int guarded_first = 32;
    vellamund_dfn_analysis* analysis = nullptr;
    // Layers in table order: conv, batch norm, transposed conv, grouped linear
    // and GRU objects; the slot kind is fixed by the architecture.
    vellamund_conv2d* conv[49] = {};
    vellamund_batch_norm* norm[49] = {};
    vellamund_conv_transpose2d* tconv[49] = {};
    vellamund_grouped_linear* linear[49] = {};
    vellamund_gru* gru[49] = {};
    vellamund_dfn_synthesis* synthesis = nullptr;
    // Table regions fetched ahead of their layers (see run()), and the
    // position reached so far.
    const char* embedding_table = nullptr;  // layers 18 and 19
    const char* embedding_table_end = nullptr;
    const char* df_decoder_table = nullptr;  // layers 46 and 47
    const char* df_decoder_table_end = nullptr;
    const char* prefetch_cursor = nullptr;
    const char* prefetch_end = nullptr;

    float* buffers = nullptr;  // one block for every working tensor
    int buffer_floats = 0;
    dsp_complex* complex_buffers = nullptr;
    int complex_count = 0;  // complex values in complex_buffers
    frame_tensors frame[2] = {};
    int last = 0;         // the frame of the last call
    float* c0;            // 64 x 96
    float* c1;            // 64 x 48
    float* t96;           // 64 x 96 scratch
    float* p;             // 64 x 32
    float* q;             // 64 x 32
    float* path;          // 10 x 96
    float* cplx_history;  // 64 x 5 x 96
};

#endif
