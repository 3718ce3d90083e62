// Per-sample peak compressor behind the gain control: above 4.5 dB over a
// 0.1 reference every dB of level costs 0.9 dB of gain, with a 10 ms memory
// of the squared excess.
#pragma once

class vellamund_agc_compressor {
public:
    vellamund_agc_compressor(int sample_rate, int channels, int frames);
    ~vellamund_agc_compressor();

    vellamund_agc_compressor(const vellamund_agc_compressor&) = delete;
    vellamund_agc_compressor& operator=(const vellamund_agc_compressor&) = delete;

    // N samples of channel 0 from in to out (may be the same buffer); channel
    // 0 of out is copied into channel 1 for two channels.
    void process(const float* in, float* out);

    float excess_level(float level) const;
    float smooth_rms(float excess);
    void track_level(float value);

    float get_tracked_level() const { return tracked_level; }
    float get_power_state() const { return power_state; }

private:
    int sample_rate;
    int channels;
    int frames;
    float level_offset = 20.0f;
    float* gains = nullptr;
    float* levels = nullptr;
    float* bases = nullptr;
    float power_state = 0.0f;
    float tracked_level = 0.0f;
    float smoothing;
};
