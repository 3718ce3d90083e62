// Framing wrapper of the neural denoiser: cuts 480/512/960/1024-sample
// blocks at 48000 Hz into 480-sample processing blocks, runs the model twice
// per block on half-shifted windows, overlap-adds, clamps, and hands back the
// dry signal delayed exactly like the denoised one so callers can blend them.
#ifndef VELLAMUND_DFN_DENOISER_H
#define VELLAMUND_DFN_DENOISER_H

class vellamund_dfn_model;
class vellamund_circular_buffer;

class vellamund_dfn_denoiser {
public:
    static constexpr int block = 480;
    // Lookahead of two hops plus one hop of overlap.
    static constexpr int model_delay = 720;

    // parameters: optional model table (see vellamund_dfn_model); null uses
    // the compiled-in weights. frames must be 480, 512, 960 or 1024 and
    // channels 1 or 2.
    vellamund_dfn_denoiser(int sample_rate, int channels, int frames, const float* parameters = nullptr);
    ~vellamund_dfn_denoiser();
    vellamund_dfn_denoiser(const vellamund_dfn_denoiser&) = delete;
    vellamund_dfn_denoiser& operator=(const vellamund_dfn_denoiser&) = delete;

    // in/out: planar channels x frames (may be the same buffer); dry: frames
    // floats receiving channel 0 delayed by the same amount as out.
    void process(const float* in, float* out, float* dry, bool enabled);

    // Drops the audio waiting in the FIFOs and overlap buffers, puts the
    // model into the state it reaches after a run of silence from start-up
    // and silences its first block again, so that a stage resuming after a
    // pause does not replay audio from before it. That state is the same
    // for every talker: it is made once and copied here, so resuming runs
    // no model call.
    void clear_buffered_audio();
    // One 480-sample block; x receives the dither; x and y may alias.
    void process_block(float* x, float* y);

    // Delay of out (and dry) behind in, in samples.
    int latency() const;
    int get_call_count() const { return call_count; }

private:
    void free_buffers();

    int call_count = 0;
    int sample_rate;
    int channels;
    int frames;
    vellamund_dfn_model* model = nullptr;
    // Start-up state plus silence, copied on resume: shared by every
    // denoiser on the compiled-in table, owned for any other table.
    const vellamund_dfn_model* resume_model = nullptr;
    vellamund_dfn_model* own_resume_model = nullptr;
    float* window_buffer = nullptr;
    float* tail = nullptr;
    float* output_a = nullptr;
    float* output_b = nullptr;
    float* previous_block = nullptr;
    vellamund_circular_buffer* input_fifo = nullptr;
    vellamund_circular_buffer* output_fifo = nullptr;
    vellamund_circular_buffer* dry_fifo = nullptr;
    float* frame_buffer = nullptr;
    int dither_state = 2;
};

#endif
