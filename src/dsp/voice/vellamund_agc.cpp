/*
 * Applies automatic gain control to the first channel of a block, then compresses it and copies it
 * into the second channel. Each segment of two frames is cut into four half-overlapping frames.
 * Each frame's equal-loudness-weighted level updates a long-term speech level while the voice
 * probability is high. The gain that steers that level into a 2 dB window is applied to the frame
 * at the same position one segment earlier, held in a delay line, before Hann windowing and
 * overlap-add. Input and overlap tails, the delays and the level history carry state across calls.
 */
#include "dsp/voice/vellamund_agc.h"

#include <algorithm>
#include <cmath>

#include "dsp/primitives/vellamund_circular_buffer.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_filter_cascade.h"
#include "base/vellamund_constants.h"

namespace {
constexpr float start_long_term_level = -24.2f;
constexpr float start_last_level = -160.0f;
constexpr float window_low = -25.2f;
constexpr float window_high = -23.2f;
}  // namespace

vellamund_agc::vellamund_agc(int channels, int frames) : frames(frames), channels(channels) {
    // The owned stages clean up after themselves; the buffers are freed here
    // when the heap runs out part-way.
    try {
        build();
    } catch (...) {
        release();
        throw;
    }
}

void vellamund_agc::build() {
    weighting.reset(new vellamund_filter_cascade());
    weighting->add_filter(vellamund_equal_loudness::order10_size, vellamund_equal_loudness::order10_a,
                          vellamund_equal_loudness::order10_b);
    weighting->add_filter(vellamund_equal_loudness::highpass_size, vellamund_equal_loudness::highpass_a,
                          vellamund_equal_loudness::highpass_b);

    // 240 is used for block lengths that are not powers of two; 1024 frames give segments of 512,
    // two per block, and 960 frames give segments of 480, also two.
    frame_size = (frames & (frames - 1)) == 0 ? 256 : 240;
    const int f = frame_size;
    const int h = f / 2;
    window = dsp_malloc_float(f);
    dsp_set(window, 1.0f, f);
    dsp_hann_window_in_place(window, f);

    input_tail = dsp_malloc_float(h);
    overlap_tail = dsp_malloc_float(h);
    dsp_zero(input_tail, h);
    dsp_zero(overlap_tail, h);
    early_frame = dsp_malloc_float(f);
    middle_frame = dsp_malloc_float(f);
    weighted_frame = dsp_malloc_float(f);
    segment_output = dsp_malloc_float(frames);
    dsp_zero(early_frame, f);
    dsp_zero(middle_frame, f);
    dsp_zero(weighted_frame, f);
    dsp_zero(segment_output, frames);

    // Each delay line holds one frame: a frame is replaced by the one of the
    // same position a segment earlier, so each gain looks ahead one segment.
    dsp_zero(weighted_frame, f);
    for (auto& delay : frame_delays) {
        delay.reset(new vellamund_circular_buffer(1, 1024));
        delay->write(weighted_frame, f);
    }
    const float zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    level_history.reset(new vellamund_circular_buffer(1, 8));
    // Four primed values make each read return the level from four frames, one segment, earlier;
    // the first segment reads 0.
    level_history->write(zeros, 4);
    silence_count = 0.0f;

    compressor.reset(new vellamund_agc_compressor(vellamund_internal_sampling_rate, channels, frames));
}

vellamund_agc::~vellamund_agc() { release(); }

void vellamund_agc::release() {
    dsp_free(window);
    dsp_free(input_tail);
    dsp_free(overlap_tail);
    dsp_free(early_frame);
    dsp_free(middle_frame);
    dsp_free(segment_output);
    dsp_free(weighted_frame);
}

void vellamund_agc::clear_buffered_audio() {
    const int f = frame_size;
    dsp_zero(input_tail, f / 2);
    dsp_zero(overlap_tail, f / 2);
    for (auto& delay : frame_delays) {
        while (delay->fill_count() > 0) delay->read(weighted_frame, std::min(delay->fill_count(), f));
        dsp_zero(weighted_frame, f);
        delay->write(weighted_frame, f);
    }
}

void vellamund_agc::process(float* data, float probability) {
    voice_probability = probability;
    const int segment = 2 * frame_size;
    for (int i = 0; i < frames / segment; i++) process_segment(data + segment * i, segment);
    compressor->process(data, data);
    if (channels > 1) dsp_copy(data, data + frames, frames);
}

void vellamund_agc::process_segment(float* s, int length) {
    const int f = frame_size;
    const int h = f / 2;
    dsp_copy(input_tail, early_frame, h);
    dsp_copy(s, early_frame + h, h);
    dsp_copy(s + h, middle_frame, f);
    // Every copy out of s happens here, before frame1 and frame3 are scaled in place; the saved
    // tail is the segment's last h input samples.
    dsp_copy(s + length - h, input_tail, h);

    float* frame1 = s;
    float* frame3 = s + f;
    apply_frame_gain(early_frame, 0);
    apply_frame_gain(frame1, 1);
    apply_frame_gain(middle_frame, 2);
    apply_frame_gain(frame3, 3);

    dsp_multiply_in_place(window, early_frame, f);
    dsp_multiply_in_place(window, frame1, f);
    dsp_multiply_in_place(window, middle_frame, f);
    dsp_multiply_in_place(window, frame3, f);

    float* out = segment_output;
    // Frames start at -h, 0, h and 2h; with f 256 and h 128, out[0..128) adds the previous
    // segment's frame3 tail to early_frame's first half.
    dsp_add(overlap_tail, early_frame, out, h);
    dsp_add(early_frame + h, frame1, out + h, h);
    dsp_add(middle_frame, frame1 + h, out + 2 * h, h);
    dsp_add(middle_frame + h, frame3, out + 3 * h, h);
    dsp_copy(frame3 + h, overlap_tail, h);
    dsp_copy(segment_output, s, length);
}

void vellamund_agc::apply_frame_gain(float* frame, int position) {
    const float gain = compute_frame_gain(frame);
    // The write followed by a read returns the frame stored a segment ago, so the gain measured
    // now acts on audio one segment older.
    frame_delays[position]->write(frame, frame_size);
    frame_delays[position]->read(frame, frame_size);
    dsp_multiply_scalar_in_place(frame, gain, frame_size);
}

float vellamund_agc::measure_loudness(const float* frame) {
    weighting->apply(frame, weighted_frame, frame_size);
    dsp_square_in_place(weighted_frame, frame_size);
    const float x = std::sqrt(dsp_mean(weighted_frame, frame_size));
    // Silence gives a -180 dB floor instead of log10(0).
    if (x <= 0.0f) return -180.0f;
    return 20.0f * std::log10(x);
}

float vellamund_agc::compute_frame_gain(const float* frame) {
    const float level = measure_loudness(frame);
    float c = level > last_level ? 0.97f : 0.99f;

    float earlier = 0.0f;
    // A non-finite level would sit in the history for a segment; record the
    // floor instead.
    const float recorded = std::isfinite(level) ? level : -180.0f;
    level_history->write(&recorded, 1);
    level_history->read(&earlier, 1);
    if (earlier < -60.0f && level - earlier > 40.0f) c = 0.2f;  // onset after silence: rise fast
    if (earlier - level > 20.0f) c = 0.9999f;                   // sudden drop: hold the long-term level

    last_level = level;
    // Only likely speech moves the long-term level: -30 dB with a frame at -20 dB and c 0.97
    // becomes -29.7 dB.
    if (static_cast<double>(voice_probability) > 0.85) long_term_level = c * long_term_level + (1.0f - c) * level;
    // One NaN or infinite frame (a corrupt input sample) would otherwise
    // freeze the gain for the rest of the participant's life.
    if (!std::isfinite(last_level)) last_level = start_last_level;
    if (!std::isfinite(long_term_level)) long_term_level = start_long_term_level;

    float gain_db = 0.0f;
    // Outside [-25.2, -23.2] the gain brings the level to the nearer edge: -30 gives +4.8 dB and
    // -20 gives -3.2 dB.
    if (long_term_level < window_low)
        gain_db = window_low - long_term_level;
    else if (long_term_level > window_high)
        gain_db = window_high - long_term_level;

    if (static_cast<double>(voice_probability) < 0.025)
        silence_count += 1.0f;
    else
        silence_count = 0.0f;

    // Over silence the gain fades back to unity.
    if (silence_count > 16.0f) {
        // The count rises per frame: after 20 quiet frames the gain is scaled by 0.6, reaching 0
        // at 50.
        gain_db = static_cast<float>(static_cast<double>(gain_db) * (1.0 - 0.02 * static_cast<double>(silence_count)));
        if (silence_count > 50.0f) {
            gain_db = 0.0f;
            if (silence_count > 100.0f) {
                if (long_term_level < window_low) long_term_level = start_long_term_level;
                // Pinning the count at 500 keeps this branch active without unbounded growth.
                silence_count = 500.0f;
            }
        }
    }

    // The gain is held within ±35 dB, a linear gain between about 0.018 and 56.
    if (gain_db < -35.0f) gain_db = -35.0f;
    if (gain_db > 35.0f) gain_db = 35.0f;
    last_gain_db = gain_db;
    return std::pow(10.0f, 0.05f * gain_db);
}
