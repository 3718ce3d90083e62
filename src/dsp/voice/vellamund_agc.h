// Automatic gain control: brings a voice to a fixed loudness. Each block is
// cut into half-overlapping frames whose equal-loudness-weighted level feeds a
// long-term level (followed only while the voice-activity probability is
// high); the gain moves that level into a 2 dB window around -24.2 dB and
// returns to unity over silence. A per-sample compressor follows.
#pragma once

#include <memory>

#include "dsp/voice/vellamund_agc_compressor.h"

class vellamund_circular_buffer;
class vellamund_filter_cascade;

class vellamund_agc {
public:
    vellamund_agc(int channels, int frames);
    ~vellamund_agc();

    vellamund_agc(const vellamund_agc&) = delete;
    vellamund_agc& operator=(const vellamund_agc&) = delete;

    // data: planar channels x frames samples, changed in place.
    void process(float* data, float voice_probability);

    // Drops the audio held in the frame delays and overlap tails (as after
    // construction); the level trackers keep their state.
    void clear_buffered_audio();

    // Signal delay: 2.5 analysis frames.
    int get_delay() const { return frame_size * 5 / 2; }
    int get_frame_size() const { return frame_size; }
    float get_long_term_level() const { return long_term_level; }
    float get_last_level() const { return last_level; }
    float get_silence_count() const { return silence_count; }
    // The dB gain of the frame measured last.
    float get_last_gain_db() const { return last_gain_db; }

    // Exposed for the loudness measure's own checks.
    float measure_loudness(const float* frame);

private:
    void build();
    void release();
    void process_segment(float* segment, int length);
    void apply_frame_gain(float* frame, int position);
    float compute_frame_gain(const float* frame);

    int frames;
    int channels;
    int frame_size;
    float* window = nullptr;
    float* input_tail = nullptr;
    float* overlap_tail = nullptr;
    float* early_frame = nullptr;
    float* middle_frame = nullptr;
    float* segment_output = nullptr;
    float* weighted_frame = nullptr;
    float last_level = -160.0f;
    float long_term_level = -24.2f;
    std::unique_ptr<vellamund_circular_buffer> frame_delays[4];
    std::unique_ptr<vellamund_circular_buffer> level_history;
    std::unique_ptr<vellamund_agc_compressor> compressor;
    std::unique_ptr<vellamund_filter_cascade> weighting;
    float voice_probability = 0.0f;
    float silence_count = 0.0f;
    float last_gain_db = 0.0f;
};
