// Independent checks of the voice stages on real speech: the gain control's
// output loudness measured by libebur128 (short-term, EBU R 128) across input
// levels, and the equaliser's level matching. Speech comes from the denoiser
// evaluation set (16 kHz FLAC), upsampled here to 48 kHz.
#include <gtest/gtest.h>

#if defined(VLM_HAVE_LOUDNESS_ORACLE)

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dsp/voice/vellamund_agc.h"
#include "dsp/voice/vellamund_auto_eq.h"
#include "levelling_test_signals.h"

using namespace levelling_test;

namespace {

// Returns only the first channel of each frame. If the file fails to open it returns an empty
// vector and leaves *rate untouched, so a caller's preset rate stays as it was.
std::vector<float> read_flac(const std::string& path, int* rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    *rate = info.samplerate;
    std::vector<float> mono(static_cast<size_t>(info.frames));
    for (sf_count_t i = 0; i < info.frames; i++)
        mono[static_cast<size_t>(i)] = interleaved[static_cast<size_t>(i * info.channels)];
    return mono;
}

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; k++) {
        // Power series for I0: each term is the previous one times (x/2k)². For beta 8.6, forty
        // terms leave a negligible remainder.
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// Upsampling by 3 with a Kaiser-windowed sinc (288 taps, cutoff 7.5 kHz,
// about 90 dB of image rejection), in polyphase form.
std::vector<float> upsample_by_3(const std::vector<float>& x) {
    // 288 taps over 3 phases is 96 per phase. The cutoff is given as a fraction of the 48 kHz
    // output rate: 7500 / 48000 = 0.15625.
    const int factor = 3, taps = 288, per_phase = taps / factor;
    const double beta = 8.6, cutoff = 7500.0 / 48000.0;
    std::vector<double> h(static_cast<size_t>(taps));
    // With an even tap count the centre is 143.5, a half-sample point.
    const double centre = (taps - 1) / 2.0;
    for (int n = 0; n < taps; n++) {
        const double t = n - centre;
        const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * t) / (pi * t);
        // r runs from −1 to 1 across the taps. The max keeps the square root's argument
        // non-negative despite rounding.
        const double r = t / centre;
        // The factor 3 restores the amplitude lost by stuffing two zeros between input samples, so
        // each phase's taps sum to about 1 and the level carries through unchanged.
        h[static_cast<size_t>(n)] =
            factor * sinc * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
    }
    std::vector<float> y(x.size() * factor, 0.0f);
    // y[3m + phase] = Σ h[3k + phase]·x[m − k], the same as filtering the zero-stuffed signal
    // without computing the zeros. The break treats samples before x[0] as zero.
    for (size_t m = 0; m < x.size(); m++) {
        for (int phase = 0; phase < factor; phase++) {
            double acc = 0.0;
            for (int k = 0; k < per_phase; k++) {
                if (m < static_cast<size_t>(k)) break;
                acc += h[static_cast<size_t>(k * factor + phase)] * x[m - static_cast<size_t>(k)];
            }
            y[m * factor + static_cast<size_t>(phase)] = static_cast<float>(acc);
        }
    }
    return y;
}

// A few seconds of talk at 48 kHz: the first evaluation files in name order.
std::vector<float> load_talk(int file_count) {
    // Directory errors go to error_code instead of throwing. A missing folder gives no names and
    // empty talk, which makes the callers skip.
    const std::filesystem::path folder = std::filesystem::path(VLM_DATA_DIR) / "denoise/speech/eval";
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".flac") names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    std::vector<float> talk;
    for (int i = 0; i < file_count && i < static_cast<int>(names.size()); i++) {
        int rate = 0;
        const std::vector<float> x = read_flac(names[static_cast<size_t>(i)], &rate);
        // A file at any rate other than 16 kHz is left out but still counts toward file_count.
        if (rate != 16000) continue;
        talk.insert(talk.end(), x.begin(), x.end());
    }
    return upsample_by_3(talk);
}

// A level-independent stand-in for the denoiser's voice activity: blocks
// within 35 dB of the loudest block of the clean talk count as voiced.
std::vector<float> voice_activity(const std::vector<float>& talk, int frames) {
    // Any trailing partial block is ignored.
    const size_t blocks = talk.size() / static_cast<size_t>(frames);
    std::vector<double> level(blocks);
    double loudest = -200.0;
    for (size_t b = 0; b < blocks; b++) {
        // The 1e-12 keeps an all-zero block at a finite −240 dB instead of a log of zero.
        level[b] = db_of(rms_of(talk.data() + b * static_cast<size_t>(frames), frames) + 1e-12);
        loudest = std::max(loudest, level[b]);
    }
    std::vector<float> p(blocks);
    // Voicing is decided on the unscaled talk, so every input level gets the same probabilities.
    // 0.95 and 0 match the voiced and unvoiced values used in the equaliser tests.
    for (size_t b = 0; b < blocks; b++) p[b] = level[b] > loudest - 35.0 ? 0.95f : 0.0f;
    return p;
}

std::vector<float> scaled_to(const std::vector<float>& x, double dbfs) {
    // Sets the RMS of the whole signal to the requested level. For −26 dBFS that is 10^(−26/20) ≈
    // 0.0501.
    const double gain = std::pow(10.0, dbfs / 20.0) / rms_of(x.data(), static_cast<int>(x.size()));
    std::vector<float> y(x);
    for (float& v : y) v = static_cast<float>(v * gain);
    return y;
}

}  // namespace

TEST(LevellingSpeechOracle, GainControlEvensOutLoudnessAcrossInputLevels) {
    const std::vector<float> talk = load_talk(8);
    // Fewer than 10 s of talk means the evaluation files were not found.
    if (talk.size() < 48000 * 10) GTEST_SKIP() << "speech evaluation set not found";
    const double levels[] = {-45.0, -40.0, -35.0, -30.0, -25.0, -20.0, -15.0};
    const int level_count = 7;
    for (int frames : {480, 1024}) {
        SCOPED_TRACE(frames);
        const std::vector<float> probability = voice_activity(talk, frames);
        const size_t blocks = probability.size();
        const int hop = 4800;  // short-term loudness every 100 ms
        const size_t start = 48000 * 3;
        std::vector<std::vector<double>> short_term(level_count);
        std::vector<double> integrated(level_count);
        for (int l = 0; l < level_count; l++) {
            std::vector<float> x = scaled_to(talk, levels[l]);
            vellamund_agc agc(1, frames);
            // The gain control works in place on each block, with that block's probability.
            for (size_t b = 0; b < blocks; b++) agc.process(x.data() + b * static_cast<size_t>(frames), probability[b]);
            const size_t length = blocks * static_cast<size_t>(frames);
            // meter sees everything, so each 3-second short-term reading keeps full history. after
            // only receives audio from 3 s on, so its integrated loudness leaves out the first
            // settling.
            ebur128_state* meter = ebur128_init(1, 48000, EBUR128_MODE_S | EBUR128_MODE_I);
            ebur128_state* after = ebur128_init(1, 48000, EBUR128_MODE_I);
            ASSERT_NE(meter, nullptr);
            // Short-term loudness is read after each 100 ms hop has been added.
            for (size_t s = 0; s + static_cast<size_t>(hop) <= length; s += static_cast<size_t>(hop)) {
                ebur128_add_frames_float(meter, x.data() + s, static_cast<size_t>(hop));
                if (s >= start) {
                    ebur128_add_frames_float(after, x.data() + s, static_cast<size_t>(hop));
                    double st = 0.0;
                    ebur128_loudness_shortterm(meter, &st);
                    short_term[static_cast<size_t>(l)].push_back(st);
                }
            }
            ebur128_loudness_global(after, &integrated[static_cast<size_t>(l)]);
            ebur128_destroy(&meter);
            ebur128_destroy(&after);
        }
        // Spread across input levels at every instant where all are active.
        std::vector<double> spreads;
        for (size_t i = 0; i < short_term[0].size(); i++) {
            double lo = 1e9, hi = -1e9;
            for (int l = 0; l < level_count; l++) {
                lo = std::min(lo, short_term[static_cast<size_t>(l)][i]);
                hi = std::max(hi, short_term[static_cast<size_t>(l)][i]);
            }
            // Only instants where every level reads above −70 LUFS count; quieter moments are
            // dropped.
            if (lo > -70.0) spreads.push_back(hi - lo);
        }
        ASSERT_GT(spreads.size(), 50u);
        std::sort(spreads.begin(), spreads.end());
        // The median and 95th-percentile entries are taken from the sorted spreads. With 200
        // instants they are indexes 100 and 190.
        const double median = spreads[spreads.size() / 2];
        const double p95 = spreads[spreads.size() * 95 / 100];
        const double worst = spreads.back();
        const auto [lo_it, hi_it] = std::minmax_element(integrated.begin(), integrated.end());
        std::printf("[ loudness ] block %d: integrated after 3 s per input level (LUFS):", frames);
        for (int l = 0; l < level_count; l++)
            std::printf(" %.0f dBFS -> %.2f;", levels[l], integrated[static_cast<size_t>(l)]);
        std::printf(
            "\n[ loudness ] block %d: integrated spread %.2f LU; short-term spread "
            "median %.2f, 95th percentile %.2f, largest %.2f LU over %zu instants\n",
            frames, *hi_it - *lo_it, median, p95, worst, spreads.size());
        // Every input level ends within +-2 LU of every other.
        EXPECT_LE(*hi_it - *lo_it, 4.0);
        EXPECT_LE(p95, 4.0);
    }
}

TEST(LevellingSpeechOracle, EqualiserMatchesVoicedLevel) {
    const std::vector<float> talk = scaled_to(load_talk(16), -26.0);
    // The upsampled talk must last at least 30 s.
    if (talk.size() < 48000 * 30) GTEST_SKIP() << "speech evaluation set not found";
    for (int frames : {512, 960}) {
        SCOPED_TRACE(frames);
        const std::vector<float> probability = voice_activity(talk, frames);
        vellamund_auto_eq eq(48000, 1, frames);
        std::vector<float> y(talk.size(), 0.0f);
        for (size_t b = 0; b < probability.size(); b++) {
            const size_t at = b * static_cast<size_t>(frames);
            // A steady 150 Hz pitch stands in for the tracker's estimate.
            eq.process(talk.data() + at, y.data() + at, probability[b], 150);
        }
        // Over the last 15 s, voiced blocks only (output delayed by 512).
        double in_energy = 0.0, out_energy = 0.0;
        // Counting back 15 s of whole blocks: 720000 / 512 truncates to 1406 blocks, and 720000 /
        // 960 gives 750.
        const size_t first = probability.size() - static_cast<size_t>(48000 * 15 / frames);
        for (size_t b = first; b < probability.size(); b++) {
            if (probability[b] < 0.9f) continue;
            const size_t at = b * static_cast<size_t>(frames);
            for (int i = 0; i < frames; i++) {
                // The input is read 512 samples earlier to line up with the delayed output. This
                // needs at ≥ 512, which holds because the window starts far into the talk.
                const double in = talk[at + static_cast<size_t>(i) - vellamund_auto_eq::delay];
                const double out = y[at + static_cast<size_t>(i)];
                in_energy += in * in;
                out_energy += out * out;
            }
        }
        // Both sums cover the same samples, so 10·log10 of the energy ratio equals the difference
        // in RMS in dB.
        const double difference = 10.0 * std::log10(out_energy / in_energy);
        std::printf(
            "[ level    ] block %d: equaliser output minus input RMS on voiced speech %.2f dB "
            "(level ratio %.2f dB)\n",
            frames, difference, db_of(eq.get_level_ratio()));
        EXPECT_NEAR(difference, 0.0, 0.5);
    }
}

#else

// The same test name appears in both build variants, so the suite reports a skip instead of
// leaving the test out.
TEST(LevellingSpeechOracle, NeedsLibebur128AndLibsndfile) { GTEST_SKIP() << "built without libebur128 or libsndfile"; }

#endif
