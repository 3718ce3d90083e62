#include "denoise/vellamund_rnn_denoiser.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/vellamund_exception.h"
#include "denoise/vellamund_rnn_denoise.h"
#include "dsp/primitives/vellamund_circular_buffer.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "base/vellamund_constants.h"

namespace {
constexpr int fifo_capacity = 4096;
// The core works in the 16-bit range. Its network's rectified recurrent
// states grow with the band energies; louder frames than any 16-bit source
// can give push them far out of their trained range, from where they take
// many seconds to return (the voice meanwhile held down by 10 dB and more),
// and one NaN would settle in them for good. So the core analyses a frame
// scaled down to full scale when it is louder, and the wrapper scales its
// output back up: the analysis is bounded, the audio is not clipped.
constexpr float full_scale = 32768.0f;
// The audio itself is held to what a talker may send: float callers may
// run four times (12 dB) above full scale. Non-finite samples become 0.
constexpr float headroom = 4.0f;

// Returns the frame's largest magnitude after the bound.
float sanitise(float* x, int n) {
    const float limit = headroom * full_scale;
    float peak = 0.0f;
    for (int i = 0; i < n; ++i) {
        float v = x[i];
        if (v != v) v = 0.0f;
        v = std::min(std::max(v, -limit), limit);
        x[i] = v;
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

// Band gains that differ between neighbouring bands ring on a loud input
// and may pass it a little above the talker's headroom.
void hold_to_headroom(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = std::min(std::max(x[i], -headroom), headroom);
}
}  // namespace

vellamund_rnn_denoiser::vellamund_rnn_denoiser(int frames, int channels) : frames_(frames), channels_(channels) {
    if (frames != 480 && frames != 512 && frames != 960 && frames != 1024) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "Recurrent denoiser: %i frames are not supported", frames);
    }
    // The core reports an exhausted heap with null, the aligned allocator by
    // throwing: both leave as std::bad_alloc with nothing held.
    try {
        state_ = rnn_denoise_create(nullptr);
        if (!state_) throw std::bad_alloc();
        frame_buffer = dsp_malloc_float(rnn_frame_size);
        scaled_frame = dsp_malloc_float(rnn_frame_size);
        dry_scratch = dsp_malloc_float(frames);
        input_fifo = std::make_unique<vellamund_circular_buffer>(1, fifo_capacity);
        output_fifo = std::make_unique<vellamund_circular_buffer>(1, fifo_capacity);
        dry_fifo = std::make_unique<vellamund_circular_buffer>(1, fifo_capacity);
    } catch (...) {
        rnn_denoise_destroy(state_);
        dsp_free(frame_buffer);
        dsp_free(scaled_frame);
        dsp_free(dry_scratch);
        throw;
    }
    dsp_zero(frame_buffer, rnn_frame_size);
    dsp_zero(scaled_frame, rnn_frame_size);
    // The dry delay line starts with as many zeros as the denoised path is late.
    const int delay = latency();
    float* zeros = dry_scratch;
    dsp_zero(zeros, frames_);
    for (int written = 0; written < delay;) {
        const int n = delay - written < frames_ ? delay - written : frames_;
        dry_fifo->write(zeros, n);
        written += n;
    }
}

vellamund_rnn_denoiser::~vellamund_rnn_denoiser() {
    rnn_denoise_destroy(state_);
    dsp_free(frame_buffer);
    dsp_free(scaled_frame);
    dsp_free(dry_scratch);
}

void vellamund_rnn_denoiser::clear_buffered_audio() {
    for (vellamund_circular_buffer* fifo : {input_fifo.get(), output_fifo.get(), dry_fifo.get()}) {
        while (fifo->fill_count() > 0) {
            const int n = fifo->fill_count() < frames_ ? fifo->fill_count() : frames_;
            fifo->read(dry_scratch, n);
        }
    }
    dsp_zero(dry_scratch, frames_);
    const int delay = latency();
    for (int written = 0; written < delay;) {
        const int n = delay - written < frames_ ? delay - written : frames_;
        dry_fifo->write(dry_scratch, n);
        written += n;
    }
    dsp_zero(state_->analysis_memory, rnn_frame_size);
    dsp_zero(state_->synthesis_memory, rnn_frame_size);
    dsp_zero(state_->pitch_history, rnn_pitch_history);
    state_->highpass_memory[0] = 0.0f;
    state_->highpass_memory[1] = 0.0f;
    analysis_scale = 1.0f;
}

int vellamund_rnn_denoiser::latency() const {
    // The core's overlap-add delays by one frame; the buffered paths add one block.
    const bool buffered = frames_ != 480 && frames_ != 960;
    return rnn_frame_size + (buffered ? frames_ : 0);
}

float vellamund_rnn_denoiser::process_frames(const float* in, float* out, int count) {
    float best = 0.0f;
    for (int offset = 0; offset + rnn_frame_size <= count; offset += rnn_frame_size) {
        // The core reads only this private copy, so out may alias in.
        dsp_copy(in + offset, scaled_frame, rnn_frame_size);
        dsp_scale_to_short_range(scaled_frame, rnn_frame_size);
        const float peak = sanitise(scaled_frame, rnn_frame_size);
        const float scale = peak > full_scale ? full_scale / peak : 1.0f;
        if (scale != 1.0f) dsp_multiply_scalar_in_place(scaled_frame, scale, rnn_frame_size);
        const float p = rnn_denoise_process_frame(state_, out + offset, scaled_frame);
        // The frame handed out is the one fed before (the core's overlap
        // delays by a frame): it is scaled back by what that one was scaled.
        if (analysis_scale != 1.0f) dsp_multiply_scalar_in_place(out + offset, 1.0f / analysis_scale, rnn_frame_size);
        analysis_scale = scale;
        if (p > best) best = p;
    }
    dsp_scale_from_short_range(out, count);
    hold_to_headroom(out, count);
    return best;
}

float vellamund_rnn_denoiser::process(float* in, float* out, float* dry) {
    // The dry signal runs through a delay line as long as the denoised path
    // even when the caller takes none, so that it stays aligned when it does.
    float* dry_out = dry ? dry : dry_scratch;
    dry_fifo->write(in, frames_);
    dry_fifo->read(dry_out, frames_);

    float result = 0.0f;
    if (frames_ == 480) {
        result = process_frames(in, out, rnn_frame_size);
    } else if (frames_ == 960) {
        result = process_frames(in, out, rnn_frame_size);
        const float second = process_frames(in + rnn_frame_size, out + rnn_frame_size, rnn_frame_size);
        if (second > result) result = second;
    } else {
        input_fifo->write(in, frames_);
        while (input_fifo->read(frame_buffer, rnn_frame_size) == rnn_frame_size) {
            const float v = process_frames(frame_buffer, frame_buffer, rnn_frame_size);
            output_fifo->write(frame_buffer, rnn_frame_size);
            if (v > result) result = v;
        }
        // Only the first call finds too few samples waiting: hand out silence
        // rather than the raw input, which would otherwise be heard twice.
        if (output_fifo->read(out, frames_) != frames_) dsp_zero(out, frames_);
    }
    if (channels_ > 1) {
        if (out != in) dsp_copy(out, out + frames_, frames_);
        dsp_copy(in, in + frames_, frames_);
    }
    return result;
}

int vellamund_rnn_denoiser::get_pitch_frequency() const {
    const int period = rnn_denoise_get_last_period(state_);
    if (period <= 0) return 0;
    return static_cast<int>(static_cast<float>(vellamund_internal_sampling_rate) / static_cast<float>(period));
}
