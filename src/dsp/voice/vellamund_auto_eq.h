// Automatic equaliser: while the voice-activity probability is high it
// follows the voice's smoothed power spectrum, compares it with a long-term
// speech target whose lowest bins follow the speaker's pitch, turns the
// difference into cuts on 25 third-octave bands, draws a spline through them
// and applies the resulting 1024-tap linear-phase FIR by overlap-add. The
// output is matched in level to the input. Works at 48000 Hz only.
#pragma once

#include <memory>
#include <vector>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_spline.h"

class vellamund_fft;

class vellamund_auto_eq_band {
public:
    vellamund_auto_eq_band(int rate, int centre, int upper, int lower);

    int get_centre_bin() const { return centre_bin; }
    int get_width_bins() const { return upper_bin - lower_bin; }
    int get_lower_bin() const { return lower_bin; }
    int get_centre_hz() const { return centre_hz; }

private:
    int centre_hz;
    int upper_hz;
    int lower_hz;
    int lower_bin;
    int upper_bin;
    int centre_bin;
};

class vellamund_auto_eq {
public:
    static constexpr int fft_size = 2048;
    static constexpr int half_size = 1024;
    static constexpr int band_count = 25;
    static constexpr int history_size = 300;
    static constexpr int rms_history_size = 100;
    static constexpr int lowest_pitch = 62;
    static constexpr int highest_pitch = 800;

    vellamund_auto_eq(int sample_rate, int channels, int frames);
    ~vellamund_auto_eq();

    vellamund_auto_eq(const vellamund_auto_eq&) = delete;
    vellamund_auto_eq& operator=(const vellamund_auto_eq&) = delete;

    // in, out: planar channels x frames samples; may be the same buffer.
    void process(const float* in, float* out, float voice_probability, int pitch);

    // Drops the filtered audio still waiting in the overlap-add accumulator;
    // the filter and the spectrum and level trackers keep their state.
    void clear_buffered_audio();

    // Signal delay of the linear-phase filter.
    static constexpr int delay = 512;

    int get_pitch() const { return pitch; }
    const float* get_target() const { return target; }
    const float* get_fir() const { return fir; }
    const float* get_band_gains() const { return band_gains; }
    const float* get_smoothed_spectrum() const { return smoothed_spectrum; }
    float get_smoothing() const { return smoothing; }
    float get_level_ratio() const;
    const std::vector<vellamund_auto_eq_band>& get_bands() const { return bands; }

    // Redesign from a given smoothed spectrum; for checks of the design.
    void design_from_smoothed_spectrum(const float* spectrum);

private:
    void build();
    void release();
    void update_filter();
    void design_filter();
    void apply_filter(float* out);
    void update_formant_target();
    void update_pitch(int new_pitch);
    void update_rms_history(const float* samples, bool is_input);

    int sample_rate;
    int channels;
    int frames;
    float smoothing;
    int pitch = 124;
    float* pitch_history = nullptr;
    int pitch_index = 0;
    float* input_rms_history = nullptr;
    int input_rms_index = 0;
    float* output_rms_history = nullptr;
    int output_rms_index = 0;
    std::unique_ptr<vellamund_fft> analysis_fft;
    std::unique_ptr<vellamund_fft> filter_fft;
    std::unique_ptr<vellamund_fft> complex_fft;
    dsp_complex* input_spectrum = nullptr;
    float* overlap_buffer = nullptr;
    std::vector<vellamund_auto_eq_band> bands;
    std::vector<double> curve_x;
    std::vector<double> curve_y;
    // Storage for 50 points reserved here keeps the design off the heap.
    spline curve;
    float* target = nullptr;
    dsp_complex* filter_spectrum = nullptr;
    float* smoothed_spectrum = nullptr;
    float* power_spectrum = nullptr;
    float* difference = nullptr;
    float* band_gains = nullptr;
    float* impulse = nullptr;
    dsp_complex* magnitude_spectrum = nullptr;
    float* zeros = nullptr;
    float* fir = nullptr;
    float* magnitude = nullptr;
    float* squares = nullptr;
};
