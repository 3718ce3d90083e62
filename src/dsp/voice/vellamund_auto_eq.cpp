/*
 * Each block's spectrum is taken first. For voiced blocks only, the pitch, the input level and the
 * filter design are then updated, before the current filter is applied by overlap-add and the
 * output is matched in level. Design runs update_filter (the spectrum average), then
 * update_formant_target (the pitch-scaled low bins of the target), then design_filter (band cuts,
 * spline, FIR). Band bin positions assume bins of sample_rate / 2048 Hz, truncated to an integer.
 */
#include "dsp/voice/vellamund_auto_eq.h"

#include <cmath>

#include "dsp/voice/tables/vellamund_eq_target_curve.h"
#include "dsp/primitives/vellamund_fft.h"

namespace {

// Edges in Hz of one band. The table passes them to the band constructor in centre, upper, lower
// order, which matches its parameters.
struct band_edges {
    int centre;
    int lower;
    int upper;
};

// Third-octave bands; each edge is the neighbouring centre.
constexpr band_edges band_table[vellamund_auto_eq::band_count] = {
    {80, 60, 100},       {100, 80, 125},       {125, 100, 160},       {160, 125, 200},       {200, 160, 250},
    {250, 200, 315},     {315, 250, 400},      {400, 315, 500},       {500, 400, 630},       {630, 500, 800},
    {800, 630, 1000},    {1000, 800, 1250},    {1250, 1000, 1600},    {1600, 1250, 2000},    {2000, 1600, 2500},
    {2500, 2000, 3150},  {3150, 2500, 4000},   {4000, 3150, 5000},    {5000, 4000, 6300},    {6300, 5000, 8000},
    {8000, 6300, 10000}, {10000, 8000, 12500}, {12500, 10000, 16000}, {16000, 12500, 20000}, {20000, 16000, 24000}};

// Low end of the target for a 124 Hz voice: (bin, dB).
constexpr int formant_count = 12;
// The positions are scaled by pitch / 124, truncated, and capped at formant_top. The levels
// replace the table target at those bins.
constexpr int formant_bins[formant_count] = {0, 3, 5, 8, 11, 13, 17, 21, 26, 30, 34, 38};
constexpr float formant_levels[formant_count] = {-36.0f, -29.0f, -16.0f, -25.0f, -22.0f, -28.0f,
                                                 -31.0f, -33.0f, -34.0f, -35.0f, -34.0f, -33.0f};
constexpr int formant_top = 42;
constexpr int reference_pitch = 124;
constexpr float start_rms = 0.004f;
// Only a block above this probability counts as voiced and updates the trackers; a probability of
// exactly 0.85 does not.
constexpr float voiced_threshold = 0.85f;

}  // namespace

vellamund_auto_eq_band::vellamund_auto_eq_band(int rate, int centre, int upper, int lower)
    : centre_hz(centre), upper_hz(upper), lower_hz(lower) {
    // The bin width is an integer: 48000 / 2048 truncates to 23 Hz. So the 1000 Hz band covers
    // bins 34 to 54, with its centre at bin 43.
    const int width = rate / vellamund_auto_eq::fft_size;
    lower_bin = lower / width;
    upper_bin = upper / width;
    // The 20000 Hz band's upper edge, 24000 / 23 = 1043, would run past 1023, the last bin used.
    if (upper_bin > vellamund_auto_eq::half_size - 1) upper_bin = vellamund_auto_eq::half_size - 1;
    centre_bin = centre / width;
}

vellamund_auto_eq::vellamund_auto_eq(int sample_rate, int channels, int frames)
    : sample_rate(sample_rate), channels(channels), frames(frames), curve(2 * band_count) {
    // A 3-second memory in voiced blocks.
    smoothing = 1.0f - 1.0f / (3.0f * static_cast<float>(sample_rate) / static_cast<float>(frames));

    try {
        build();
    } catch (...) {
        release();
        throw;
    }
}

void vellamund_auto_eq::build() {
    analysis_fft.reset(new vellamund_fft(fft_size, true));
    filter_fft.reset(new vellamund_fft(fft_size, true));
    complex_fft.reset(new vellamund_fft(fft_size, false));
    bands.reserve(band_count);
    curve_x.reserve(2 * band_count);
    curve_y.reserve(2 * band_count);

    pitch_history = dsp_malloc_float(history_size);
    input_rms_history = dsp_malloc_float(rms_history_size);
    output_rms_history = dsp_malloc_float(rms_history_size);
    input_spectrum = dsp_malloc_complex(fft_size);
    overlap_buffer = dsp_malloc_float(fft_size);
    target = dsp_malloc_float(half_size);
    filter_spectrum = dsp_malloc_complex(fft_size);
    smoothed_spectrum = dsp_malloc_float(half_size);
    power_spectrum = dsp_malloc_float(half_size);
    difference = dsp_malloc_float(half_size);
    band_gains = dsp_malloc_float(band_count);
    impulse = dsp_malloc_float(fft_size);
    magnitude_spectrum = dsp_malloc_complex(fft_size);
    zeros = dsp_malloc_float(fft_size);
    fir = dsp_malloc_float(half_size);
    magnitude = dsp_malloc_float(fft_size);
    squares = dsp_malloc_float(frames);

    dsp_zero_complex(input_spectrum, fft_size);
    dsp_zero(overlap_buffer, fft_size);
    dsp_zero(target, half_size);
    dsp_zero(smoothed_spectrum, half_size);
    dsp_zero(impulse, fft_size);
    dsp_zero(zeros, fft_size);
    dsp_zero(power_spectrum, half_size);
    dsp_zero(difference, half_size);
    dsp_zero(band_gains, band_count);
    dsp_zero(fir, half_size);
    dsp_zero(magnitude, fft_size);
    dsp_zero_complex(magnitude_spectrum, fft_size);
    dsp_set_complex(filter_spectrum, dsp_complex{1.0f, 0.0f}, fft_size);

    for (const band_edges& edges : band_table) bands.emplace_back(sample_rate, edges.centre, edges.upper, edges.lower);

    for (int k = 0; k < half_size; k++) target[k] = vellamund_eq_target_curve_db(k);

    // The pitch average starts at the reference pitch, so the formant target starts unscaled, with
    // a ratio of 1.
    dsp_set(pitch_history, static_cast<float>(reference_pitch), history_size);
    pitch_index = 0;
    pitch = reference_pitch;
    update_formant_target();

    // Seeding the average with the target keeps the difference near zero, so the first designs
    // make only small cuts.
    dsp_copy(target, smoothed_spectrum, half_size);
    update_filter();

    // Equal histories make the level ratio start at exactly 1.
    dsp_set(input_rms_history, start_rms, rms_history_size);
    dsp_set(output_rms_history, start_rms, rms_history_size);
    input_rms_index = 0;
    output_rms_index = 0;
}

vellamund_auto_eq::~vellamund_auto_eq() { release(); }

void vellamund_auto_eq::release() {
    dsp_free(pitch_history);
    dsp_free(input_rms_history);
    dsp_free(output_rms_history);
    dsp_free(input_spectrum);
    dsp_free(overlap_buffer);
    dsp_free(target);
    dsp_free(filter_spectrum);
    dsp_free(smoothed_spectrum);
    dsp_free(power_spectrum);
    dsp_free(difference);
    dsp_free(band_gains);
    dsp_free(impulse);
    dsp_free(magnitude_spectrum);
    dsp_free(zeros);
    dsp_free(fir);
    dsp_free(magnitude);
    dsp_free(squares);
}

void vellamund_auto_eq::clear_buffered_audio() { dsp_zero(overlap_buffer, fft_size); }

void vellamund_auto_eq::process(const float* in, float* out, float voice_probability, int new_pitch) {
    const int n = frames;
    // Everything taken from in is read before out is written: in place works.
    analysis_fft->forward_real(in, n, input_spectrum, fft_size);
    // The spectrum is taken for every block, but only voiced blocks fold it into the average. The
    // filter therefore changes only while the voice is active.
    const bool voiced = voice_probability > voiced_threshold;
    if (voiced) {
        update_pitch(new_pitch);
        update_rms_history(in, true);
        update_filter();
    }
    apply_filter(out);
    // The output level is sampled after filtering but before the ratio is applied, so the ratio
    // compares the input with the raw filter output.
    if (voiced) update_rms_history(out, false);
    dsp_multiply_scalar_in_place(out, get_level_ratio(), n);
    // Only channel 0 is measured and filtered; channel 1 gets a copy of the result.
    if (channels > 1) dsp_copy(out, out + n, n);
}

float vellamund_auto_eq::get_level_ratio() const {
    const float input_mean = dsp_mean(input_rms_history, rms_history_size);
    const float output_mean = dsp_mean(output_rms_history, rms_history_size);
    // Both means cover the last 100 voiced blocks. E.g. an input mean of 0.05 and an output mean
    // of 0.04 give a gain of 1.25.
    const float ratio = input_mean / output_mean;
    // Voiced digital silence fills both histories with zeros: 0/0.
    if (!(output_mean > 0.0f) || !std::isfinite(ratio)) return 1.0f;
    return ratio;
}

void vellamund_auto_eq::update_filter() {
    // Exact zeros are replaced before the dB conversion, because a zero power has no finite
    // logarithm.
    dsp_replace_complex_zeros(input_spectrum, half_size);
    dsp_power_spectrum_db(input_spectrum, power_spectrum, half_size);
    const float keep = smoothing;
    const float take = 1.0f - smoothing;
    for (int k = 0; k < half_size; k++) {
        // This is a one-pole average in dB per bin. With smoothing 0.99667, a bin moves 1/300 of
        // the way toward the new block's level.
        float value = take * power_spectrum[k] + keep * smoothed_spectrum[k];
        // A NaN or infinite block would stay in the average for good.
        if (!std::isfinite(value)) value = target[k];
        smoothed_spectrum[k] = value;
    }
    update_formant_target();
    design_filter();
}

void vellamund_auto_eq::design_from_smoothed_spectrum(const float* spectrum) {
    dsp_copy(spectrum, smoothed_spectrum, half_size);
    update_formant_target();
    design_filter();
}

void vellamund_auto_eq::design_filter() {
    dsp_subtract(smoothed_spectrum, target, difference, half_size);
    // Cuts are taken relative to the largest excess over the target. A band whose mean difference
    // equals the largest gets 0 dB. E.g. with a largest of 10 dB, a band mean of 4 dB gives 0.7 ×
    // (4 - 10) = -4.2 dB.
    const float largest = dsp_max(difference, half_size);

    curve_x.clear();
    curve_y.clear();
    for (int j = 0; j < band_count; j++) {
        const vellamund_auto_eq_band& band = bands[static_cast<size_t>(j)];
        float gain;
        // The 16000 and 20000 Hz bands are moved by the whole largest difference, with neither the
        // 0.7 factor nor a band mean.
        if (band.get_centre_hz() > 14000) {
            gain = -largest;
        } else {
            // The mean covers bins lower_bin up to, but not including, upper_bin.
            const float mean = dsp_mean(difference + band.get_lower_bin(), band.get_width_bins());
            gain = 0.7f * (mean - largest);
        }
        band_gains[j] = gain;
        curve_x.push_back(static_cast<double>(band.get_centre_bin()));
        curve_y.push_back(static_cast<double>(gain));
    }
    // Mirror about bin 1024 so the curve is symmetric over the whole transform.
    for (int j = band_count - 1; j >= 1; j--) {
        // The mirrored points run from 2048 - 869 = 1179 up to 2048 - 4 = 2044. Because they come
        // after the band centres 3 to 869, x keeps increasing across all 49 points.
        curve_x.push_back(static_cast<double>(fft_size - bands[static_cast<size_t>(j)].get_centre_bin()));
        curve_y.push_back(static_cast<double>(band_gains[j]));
    }
    // A Hermite spline with a zero second derivative at both ends.
    curve.set_points(curve_x, curve_y, spline::hermite, false, spline::second_derivative, 0.0,
                     spline::second_derivative, 0.0);
    // Only bins 0 to 1023 are evaluated; the upper half is filled by mirroring below.
    for (int k = 0; k < half_size; k++) magnitude[k] = static_cast<float>(curve.evaluate(static_cast<double>(k)));
    // Power, not amplitude: the filter's dB response is twice the curve's.
    dsp_db_to_power_in_place(magnitude, half_size);
    // With magnitude[i] = magnitude[2048 - i] the spectrum is real and even, so the inverse
    // transform gives a real, zero-phase impulse.
    for (int i = fft_size - 1; i > half_size; i--) magnitude[i] = magnitude[fft_size - i];
    // magnitude[1025] was just set equal to magnitude[1023], so the middle bin takes bin 1023's
    // value.
    magnitude[half_size] = (magnitude[half_size + 1] + magnitude[half_size - 1]) / 2.0f;

    dsp_real_to_complex(magnitude, zeros, magnitude_spectrum, fft_size);
    complex_fft->inverse_real(magnitude_spectrum, impulse, fft_size);
    // Zero-phase response rotated by 512 samples and cut to 1024 taps.
    dsp_copy(impulse + fft_size - 512, fir, 512);
    dsp_copy(impulse, fir + 512, 512);
    // The 1024 taps are transformed into 2048 bins, ready to multiply the block spectrum.
    filter_fft->forward_real(fir, half_size, filter_spectrum, fft_size);
}

void vellamund_auto_eq::apply_filter(float* out) {
    dsp_multiply_complex_in_place(filter_spectrum, input_spectrum, fft_size);
    // Convolving a frames-long block with 1024 taps spans frames + 1023 samples, and that span
    // must fit in the 2048-sample accumulator.
    complex_fft->inverse_overlap_add(input_spectrum, overlap_buffer, fft_size);
    dsp_copy(overlap_buffer, out, frames);
    // What is left past the block is the tail that the following blocks add onto.
    dsp_shift_left(overlap_buffer, frames, fft_size);
}

void vellamund_auto_eq::update_formant_target() {
    // E.g. at pitch 200 the ratio is ≈ 1.613. The points fall at bins 0, 4, 8, 12, 17, 20, 27, 33
    // and 41. The last three (48, 54, 61) are capped at 42 and not written.
    const float ratio = static_cast<float>(pitch) / static_cast<float>(reference_pitch);
    int pos[formant_count + 1];
    for (int p = 0; p < formant_count; p++) {
        pos[p] = static_cast<int>(static_cast<float>(formant_bins[p]) * ratio);
        if (pos[p] > formant_top)
            pos[p] = formant_top;
        else
            target[pos[p]] = formant_levels[p];
    }
    // A closing point at bin 42 joins the line to the target's value there.
    pos[formant_count] = formant_top;

    // A broken line through the formant points up to bin 42.
    int k = 0;
    int p = 0;
    while (p < formant_count && k < formant_top) {
        const int lo = pos[p];
        int hi = pos[p + 1];
        // t is 0 at a formant point, which keeps its written level; between points the two ends
        // are blended linearly.
        const float t = static_cast<float>(k - lo) / static_cast<float>(hi - lo);
        if (t != 0.0f) target[k] = target[hi] * t + target[lo] * (1.0f - t);
        k++;
        // On reaching hi, the loop moves to the next segment, skips points that coincide after
        // truncation, and resumes just past that segment's start. It returns once no segment is
        // left. Every bin below 42 is rewritten, so no value from an earlier pitch remains.
        while (k == hi) {
            p++;
            while (p < formant_count && pos[p] == pos[p + 1]) p++;
            if (p >= formant_count) return;
            hi = pos[p + 1];
            k = pos[p] + 1;
        }
    }
}

void vellamund_auto_eq::update_pitch(int new_pitch) {
    // A pitch below the range gives coinciding formant bins and a 0/0 in the
    // interpolation; the tracker's range is 62 to 800 Hz.
    if (new_pitch < lowest_pitch) new_pitch = lowest_pitch;
    if (new_pitch > highest_pitch) new_pitch = highest_pitch;
    pitch_history[pitch_index] = static_cast<float>(new_pitch);
    pitch_index = (pitch_index + 1) % history_size;
    // Mean of the last 300 voiced pitches, truncated to an integer.
    pitch = static_cast<int>(dsp_mean(pitch_history, history_size));
}

void vellamund_auto_eq::update_rms_history(const float* samples, bool is_input) {
    // RMS over channel 0 only, across the whole block.
    dsp_square(samples, squares, frames);
    float value = std::sqrt(dsp_mean(squares, frames));
    // Keep one corrupt block from skewing the level match for 100 blocks.
    if (!std::isfinite(value)) value = start_rms;
    if (is_input) {
        input_rms_history[input_rms_index] = value;
        input_rms_index = (input_rms_index + 1) % rms_history_size;
    } else {
        output_rms_history[output_rms_index] = value;
        output_rms_index = (output_rms_index + 1) % rms_history_size;
    }
}
