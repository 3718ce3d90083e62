/*
 * Turns caller blocks into the 480-sample blocks the model needs and back. process either works on
 * the caller's block directly (480 frames) or queues input through input_fifo and output_fifo and
 * cuts 480-sample blocks from it. It also delays channel 0 through dry_fifo, which is preloaded
 * with latency() zeros. process_block runs the model on two windows per block, overlap-adds their
 * outputs with the tail kept from the previous block and clamps the result. clear_buffered_audio
 * empties the queues and copies into the model the state of a resume model that has already run on
 * silence.
 */
#include "denoise/vellamund_dfn_denoiser.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/vellamund_exception.h"
#include "denoise/vellamund_dfn_model.h"
#include "dsp/primitives/vellamund_circular_buffer.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "vellamund.h"

namespace {
// Half a block: the first window of each block starts this many samples before the second.
constexpr int hop = 240;
// Silent windows that push the model's frame histories out on resume.
constexpr int resume_calls = 8;

// The unique_ptr frees the model if any forward call throws; release hands ownership to the caller
// only once all eight calls have run.
vellamund_dfn_model* make_resume_model(int sample_rate, const float* parameters) {
    // Made once, off the audio path: plain vectors serve as scratch, and an
    // exhausted heap (std::bad_alloc) leaves nothing behind.
    std::unique_ptr<vellamund_dfn_model> resumed(new vellamund_dfn_model(sample_rate, parameters));
    std::vector<float> silence(vellamund_dfn_denoiser::block, 0.0f);
    std::vector<float> result(vellamund_dfn_denoiser::block);
    // Each forward call runs one window, so the returned model has taken in eight frames of
    // silence.
    for (int i = 0; i < resume_calls; ++i) resumed->forward(silence.data(), result.data());
    return resumed.release();
}

// Made on first use and kept for the process's life (never destroyed, so
// nothing of it runs during static destruction).
const vellamund_dfn_model* shared_resume_model(int sample_rate) {
    // This is a function-local static, so it is built only once. The sample_rate of the first
    // caller is used for all later callers, and the model constructor ignores it anyway.
    static const vellamund_dfn_model* const resumed = make_resume_model(sample_rate, nullptr);
    return resumed;
}
}  // namespace

vellamund_dfn_denoiser::vellamund_dfn_denoiser(int sample_rate_, int channels_, int frames_, const float* parameters)
    : sample_rate(sample_rate_), channels(channels_), frames(frames_) {
    // Any other channel count or block size is rejected here, before anything is allocated.
    if ((channels != 1 && channels != 2) || (frames != 480 && frames != 512 && frames != 960 && frames != 1024))
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "DFN denoiser: %i channels and %i frames are not supported", channels, frames);
    // All member pointers start null, so if an allocation throws, free_buffers finds null for
    // everything not yet made.
    try {
        model = new vellamund_dfn_model(sample_rate, parameters);
        // The resume state depends on the weights, so only the compiled-in table can share one; a
        // caller's table gets its own resume model.
        if (parameters == nullptr) {
            resume_model = shared_resume_model(sample_rate);
        } else {
            own_resume_model = make_resume_model(sample_rate, parameters);
            resume_model = own_resume_model;
        }
        window_buffer = dsp_malloc_float(block);
        tail = dsp_malloc_float(hop);
        output_a = dsp_malloc_float(block);
        output_b = dsp_malloc_float(block);
        previous_block = dsp_malloc_float(block);
        frame_buffer = dsp_malloc_float(block);
        dsp_zero(tail, hop);
        dsp_zero(previous_block, block);
        // Example at 1024 frames: the input queue holds under 480 leftover samples plus 1024. The
        // dry queue holds 1744 zeros plus 1024 before its first read, which is 2768 of 4096.
        input_fifo = new vellamund_circular_buffer(1, 2048);
        output_fifo = new vellamund_circular_buffer(1, 2048);
        dry_fifo = new vellamund_circular_buffer(1, 4096);
        // The dry copy is delayed exactly like the denoised signal, so a blend
        // of the two never comb-filters.
        const int zeros = latency();
        float* z = dsp_malloc_float(zeros);
        dsp_zero(z, zeros);
        dry_fifo->write(z, zeros);
        dsp_free(z);
    } catch (...) {
        free_buffers();
        throw;
    }
}

vellamund_dfn_denoiser::~vellamund_dfn_denoiser() { free_buffers(); }

void vellamund_dfn_denoiser::free_buffers() {
    delete model;
    model = nullptr;
    delete own_resume_model;
    own_resume_model = nullptr;
    resume_model = nullptr;
    dsp_free(window_buffer);
    dsp_free(tail);
    dsp_free(output_a);
    dsp_free(output_b);
    dsp_free(previous_block);
    dsp_free(frame_buffer);
    window_buffer = tail = output_a = output_b = previous_block = frame_buffer = nullptr;
    delete input_fifo;
    delete output_fifo;
    delete dry_fifo;
    input_fifo = output_fifo = dry_fifo = nullptr;
}

// 480 and 960 are whole multiples of the 480-sample block, so each call yields its own output. 512
// and 1024 are not, and one extra caller block is counted for them; for example, 720 + 1024 =
// 1744.
int vellamund_dfn_denoiser::latency() const { return model_delay + ((frames == 512 || frames == 1024) ? frames : 0); }

void vellamund_dfn_denoiser::clear_buffered_audio() {
    for (vellamund_circular_buffer* fifo : {input_fifo, output_fifo, dry_fifo}) {
        // Reads are capped at block samples because frame_buffer holds only block floats.
        while (fifo->fill_count() > 0)
            fifo->read(frame_buffer, fifo->fill_count() < block ? fifo->fill_count() : block);
    }
    dsp_zero(frame_buffer, block);
    const int delay = latency();
    // The zeros go in block-sized pieces for the same reason; for example, 1744 = 3 x 480 + 304.
    for (int written = 0; written < delay;) {
        const int n = delay - written < block ? delay - written : block;
        dry_fifo->write(frame_buffer, n);
        written += n;
    }
    dsp_zero(tail, hop);
    dsp_zero(previous_block, block);
    dsp_zero(window_buffer, block);
    // The model's frame histories now match a start-up followed by silence, so no audio from
    // before the pause reaches the output.
    model->copy_state_from(*resume_model);
    // Its first outputs are silenced again, as after construction.
    call_count = 0;
}

void vellamund_dfn_denoiser::process(const float* in, float* out, float* dry, bool enabled) {
    // In this case the input and output queues are bypassed, but dry still goes through dry_fifo.
    if (frames == block) {
        dry_fifo->write(in, block);
        dry_fifo->read(dry, block);
        if (enabled) {
            // process_block adds dither to its input, so the samples are copied to out first and
            // in stays untouched.
            if (in != out) dsp_copy(in, out, block);
            process_block(out, out);
        } else if (in != out) {
            dsp_copy(in, out, block);
        }
    } else {
        input_fifo->write(in, frames);
        dry_fifo->write(in, frames);
        dry_fifo->read(dry, frames);
        while (input_fifo->read(frame_buffer, block) == block) {
            // With enabled false the blocks still pass through both queues, so the timing of out
            // does not change when processing is switched.
            if (enabled) process_block(frame_buffer, frame_buffer);
            output_fifo->write(frame_buffer, block);
        }
        // Only the first call at 512 and 1024 finds too little output; it
        // hands out silence rather than the caller's raw input.
        if (output_fifo->read(out, frames) != frames) dsp_zero(out, frames);
    }
    // Channel 1 receives a copy of the processed channel 0; the input's second channel is never
    // read.
    if (channels == 2) dsp_copy(out, out + frames, frames);
}

void vellamund_dfn_denoiser::process_block(float* x, float* y) {
    // Four samples 128 apart each get an offset of -1, 0 or +1 times 2^-18. The state steps (3s +
    // 20) mod 256 from 2: 26, 98, 58, 194, giving offsets +1, +1, 0, +1.
    static const int positions[4] = {12, 140, 268, 396};
    // One non-finite sample would poison the model's running states for good.
    for (int i = 0; i < block; ++i)
        if (!std::isfinite(x[i])) x[i] = 0.0f;
    for (int pos : positions) {
        dither_state = (3 * dither_state + 20) % 256;
        const int d = dither_state % 3 - 1;
        x[pos] += static_cast<float>(d) / 262144.0f;
    }
    // The first window is the second half of the previous block followed by the first half of this
    // one; the second window is x itself.
    dsp_copy(previous_block + hop, window_buffer, hop);
    dsp_copy(x, window_buffer + hop, hop);

    // call_count is raised once per window. On the very first block it reads 1 and then 2, so both
    // outputs are zeroed. From the next block on it reads 3 and 4, and nothing is zeroed.
    call_count = vellamund_saturating_increment(call_count);
    const bool first_silent = call_count < 3;
    call_count = vellamund_saturating_increment(call_count);
    model->forward_pair(window_buffer, x, output_a, output_b);
    if (first_silent) dsp_zero(output_a, block);
    if (call_count < 3) dsp_zero(output_b, block);

    // x is saved before y is written, because y may be the same buffer as x.
    dsp_copy(x, previous_block, block);
    // The old tail is read here before it is overwritten on the next line. The first half of y is
    // the previous block's output_b tail plus the first half of output_a; the second half is the
    // rest of output_a plus the start of output_b.
    for (int i = 0; i < hop; ++i) y[i] = tail[i] + output_a[i];
    dsp_copy(output_b + hop, tail, hop);
    for (int i = 0; i < hop; ++i) y[hop + i] = output_a[hop + i] + output_b[i];

    for (int i = 0; i < block; ++i) {
        // The NaN test comes first because both range comparisons are false for NaN.
        const double s = y[i];
        if (std::isnan(s))
            y[i] = 0.0f;  // a NaN would otherwise pass every comparison
        else if (s > 1.0)
            y[i] = 1.0f;
        else if (s < -1.0)
            y[i] = -1.0f;
    }
}
