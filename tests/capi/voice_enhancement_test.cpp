// A talker's voice enhancement heard through the C interface: noisy held-out
// speech in, a bypassed listener's output compared with the clean speech.
#include "vellamund.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../voice_test_signals.h"

#ifdef VLM_HAVE_SNDFILE
#include <dirent.h>
#include <sndfile.h>
#endif

namespace {

// Every block is 480 frames, or 10 ms at 48 kHz. The fixed delays in the tests below are measured
// at this length.
constexpr int kFrames = 480;
constexpr int kTalker = 1;
constexpr int kListener = 2;

// Owns one library with room 0, a talker and a stereo listener. The destructor releases the handle
// when the engine goes out of scope.
struct engine {
    vlm_handle handle = nullptr;
    // A bypassed listener hears the plain sum: no limiter, no master gain.
    explicit engine(int talker_channels, bool listener_bypass = true) {
        // Logging is off so the printed figures are not mixed with library output.
        vlm_enable_logging(false);
        vlm_library_configuration configuration{48000, kFrames, 2, false, 1};
        vlm_error_code error = VLM_ERROR_NONE;
        handle = vlm_initialize_library(nullptr, nullptr, configuration, &error);
        EXPECT_EQ(error, VLM_ERROR_NONE);
        EXPECT_EQ(vlm_create_room(handle, 0), VLM_ERROR_NONE);
        EXPECT_EQ(vlm_add_participant(handle, 0, kTalker, "talker",
                                      {48000, talker_channels, VLM_PARTICIPANT_SOURCE_ONLY}),
                  VLM_ERROR_NONE);
        EXPECT_EQ(vlm_add_participant(handle, 0, kListener, "listener", {48000, 2, VLM_PARTICIPANT_LISTENER_ONLY}),
                  VLM_ERROR_NONE);
        // This switches bypass on the listener, unlike set(), which only ever addresses the
        // talker.
        EXPECT_EQ(vlm_set_participant_state(handle, 0, kListener, VLM_CONTROL_STEREO_BYPASS_ENABLE,
                                            listener_bypass ? 1 : 0),
                  VLM_ERROR_NONE);
        // All four talker stages start off, so each test turns on only what it measures.
        for (int control :
             {VLM_CONTROL_ANC_ENABLE, VLM_CONTROL_AGC_ENABLE, VLM_CONTROL_AUTO_EQ_ENABLE, VLM_CONTROL_MIXING_3D_ENABLE})
            set(control, 0);
    }
    ~engine() { vlm_destroy_library(handle); }
    // A failure names the control number, which tells apart the cases in loops over controls.
    void set(int control, int value) {
        EXPECT_EQ(vlm_set_participant_state(handle, 0, kTalker, control, value), VLM_ERROR_NONE) << control;
    }
    // Planar talker blocks in; the listener's planar stereo blocks out.
    std::vector<float> run(const std::vector<float>& input, int channels) {
        // The input is planar: channel c occupies samples c·length to (c + 1)·length.
        const size_t length = input.size() / static_cast<size_t>(channels);
        // The output is planar too, left then right. Samples past the last whole block stay zero.
        std::vector<float> heard(2 * length, 0.0f);
        std::vector<float> in_block(static_cast<size_t>(channels * kFrames));
        std::vector<float> out_block(2 * kFrames);
        // Only whole blocks are sent. A remainder shorter than 480 frames is never played, which
        // is why the tests trim their signals to multiples of kFrames.
        for (size_t start = 0; start + kFrames <= length; start += kFrames) {
            // The samples for this block are gathered from each channel's region into one
            // contiguous planar block.
            for (int c = 0; c < channels; c++)
                std::copy_n(input.begin() + static_cast<long>(c * length + start), kFrames,
                            in_block.begin() + c * kFrames);
            EXPECT_EQ(vlm_input_audio_float(handle, 0, kTalker, in_block.data(), kFrames), VLM_ERROR_NONE);
            EXPECT_EQ(vlm_output_audio_float(handle, 0, kListener, out_block.data()), VLM_ERROR_NONE);
            // The first kFrames of the output block are the left channel and the next kFrames the
            // right.
            std::copy_n(out_block.begin(), kFrames, heard.begin() + static_cast<long>(start));
            std::copy_n(out_block.begin() + kFrames, kFrames, heard.begin() + static_cast<long>(length + start));
        }
        return heard;
    }
};

// Scale-invariant signal-to-distortion ratio of estimate[delay + i] against
// reference[i], over the reference from `skip` on.
double si_sdr(const std::vector<float>& reference, const float* estimate, size_t estimate_length, int delay,
              size_t skip) {
    double cross = 0.0;
    double energy = 0.0;
    // end stops the loops before estimate[i + delay] would run past estimate_length.
    const size_t end = std::min(reference.size(), estimate_length - static_cast<size_t>(delay));
    for (size_t i = skip; i < end; i++) {
        cross += static_cast<double>(reference[i]) * estimate[i + static_cast<size_t>(delay)];
        energy += static_cast<double>(reference[i]) * reference[i];
    }
    // alpha is the least-squares gain of the reference that best matches the estimate, so the
    // figure ignores overall level. For example, an estimate of exactly 0.5 × reference gives
    // alpha 0.5 and zero error.
    const double alpha = cross / energy;
    double target = 0.0;
    double error = 0.0;
    for (size_t i = skip; i < end; i++) {
        const double t = alpha * reference[i];
        const double e = estimate[i + static_cast<size_t>(delay)] - t;
        target += t * t;
        error += e * e;
    }
    // The ratio of the scaled reference's energy to the residual's energy, in dB.
    return 10.0 * std::log10(target / error);
}

#ifdef VLM_HAVE_SNDFILE

// libsndfile picks the format from the file, so this also reads the .wav prompts below. Only the
// first channel is kept. An unopenable file returns empty and leaves *rate unchanged.
std::vector<float> read_flac(const std::string& path, int* rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    // sf_readf_float fills interleaved frames, so channel 0 of frame i sits at i·channels.
    std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < mono.size(); i++) mono[i] = frames[i * static_cast<size_t>(info.channels)];
    *rate = info.samplerate;
    return mono;
}

// 16 kHz to 48 kHz: zero-stuffing and a Blackman-windowed sinc low-pass at
// 8 kHz, delay compensated.
std::vector<float> upsample_by_3(const std::vector<float>& x) {
    // With half = 96 there are 193 taps, spanning 64 input samples either side.
    constexpr int half = 96;
    std::vector<double> taps(2 * half + 1);
    for (int n = -half; n <= half; n++) {
        // t = n / 3 puts the sinc's zeros every three output samples, which places the cutoff at
        // the input's 8 kHz Nyquist. At n = 0 the tap is 1 and at other multiples of 3 it is 0, so
        // the original samples pass through unchanged.
        const double t = n / 3.0;
        const double sinc = n == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        // A Blackman window, equal to 0.42 + 0.5 + 0.08 = 1 at the centre and 0 at n = ±96.
        const double w = 0.42 + 0.5 * std::cos(M_PI * n / half) + 0.08 * std::cos(2.0 * M_PI * n / half);
        taps[static_cast<size_t>(n + half)] = sinc * w;
    }
    std::vector<float> y(x.size() * 3, 0.0f);
    for (size_t i = 0; i < y.size(); i++) {
        double sum = 0.0;
        for (int n = -half; n <= half; n++) {
            // Only j divisible by 3 lands on an input sample, which zero-stuffs without building
            // the stuffed signal. The taps are centred on n = 0, so the output has no delay.
            const long j = static_cast<long>(i) - n;
            if (j >= 0 && j % 3 == 0 && static_cast<size_t>(j / 3) < x.size())
                sum += taps[static_cast<size_t>(n + half)] * x[static_cast<size_t>(j / 3)];
        }
        y[i] = static_cast<float>(sum);
    }
    return y;
}

std::vector<float> load_48k(const std::string& path) {
    int rate = 0;
    const std::vector<float> x = read_flac(path, &rate);
    // Any rate other than 16 kHz, including a failed read with rate still 0, yields an empty
    // vector.
    return rate == 16000 ? upsample_by_3(x) : std::vector<float>();
}

double rms(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(VoiceEnhancement, NoiseSuppressionRaisesSiSdrOfHeldOutSpeech) {
    const std::string data = VLM_DATA_DIR "/denoise/";
    // Held-out talkers, and the one noise recording neither network trained on.
    std::vector<std::string> names;
    // Every name containing ".flac" counts.
    if (DIR* dir = opendir((data + "speech/eval").c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).find(".flac") != std::string::npos) names.push_back(entry->d_name);
        closedir(dir);
    }
    // Sorting makes the chosen utterances independent of the order readdir returns them in.
    std::sort(names.begin(), names.end());
    if (names.empty()) GTEST_SKIP() << "no evaluation speech in " << data;
        // Every tenth utterance: all ten talkers, about a minute (a quarter of
        // that under the sanitizers or without optimisation, which run the
        // networks far slower).
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    const size_t step = 40;
#else
    const size_t step = 10;
#endif
    std::vector<float> clean;
    // Every step-th name is taken and the utterances are joined end to end.
    for (size_t k = 0; k < names.size(); k += step) {
        const auto utterance = load_48k(data + "speech/eval/" + names[k]);
        clean.insert(clean.end(), utterance.begin(), utterance.end());
    }
    // Truncating to whole blocks lets run() cover all of clean.
    clean.resize(clean.size() / kFrames * kFrames);
    const std::vector<float> tap = load_48k(data + "noise/speechcommands_running_tap.flac");
    // The noise file is required; with it missing, the modulo below would divide by zero.
    ASSERT_FALSE(tap.empty());
    // Speech at -26 dBFS RMS, noise 5 dB below it.
    const double speech_gain = std::pow(10.0, -26.0 / 20.0) / rms(clean);
    std::vector<float> noise(clean.size());
    // The noise starts one second into the tap recording and wraps around when the speech is
    // longer.
    for (size_t i = 0; i < noise.size(); i++) noise[i] = tap[(i + 48000) % tap.size()];
    // −31 dBFS is 5 dB below the speech.
    const double noise_gain = std::pow(10.0, -31.0 / 20.0) / rms(noise);
    std::vector<float> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); i++) {
        // clean is scaled in place before noisy is built, so si_sdr compares against the same
        // scaled speech that went in.
        clean[i] = static_cast<float>(clean[i] * speech_gain);
        noisy[i] = clean[i] + static_cast<float>(noise[i] * noise_gain);
    }

    struct row {
        const char* name;
        int suppression;
        int neural;
        int delay;  // of the denoised voice at 480-sample blocks
    };
    // delay is how many samples each denoised voice lags the input at 480-frame blocks: 0 for off,
    // 480 for recurrent, 720 for neural.
    const row rows[] = {{"off", 0, 0, 0}, {"recurrent", 1, 0, 480}, {"neural", 1, 1, 720}};
    double figures[3] = {0.0, 0.0, 0.0};
    for (int r = 0; r < 3; r++) {
        SCOPED_TRACE(rows[r].name);
        // A new engine per row, so no denoiser state carries from one row to the next.
        engine e(1);
        e.set(VLM_CONTROL_ANC_ENABLE, rows[r].suppression);
        e.set(VLM_CONTROL_ANC_HIGH, rows[r].neural);
        e.set(VLM_CONTROL_ANC_MIX, 100);
        const auto heard = e.run(noisy, 1);
        // Skip the first second, where the denoisers settle.
        figures[r] = si_sdr(clean, heard.data(), clean.size(), rows[r].delay, 48000);
        std::printf("[ voice    ] SI-SDR %-9s %6.2f dB\n", rows[r].name, figures[r]);
    }
    // Each denoiser must beat the unprocessed figure by more than 1 dB.
    EXPECT_GT(figures[1], figures[0] + 1.0);
    EXPECT_GT(figures[2], figures[0] + 1.0);
}

// Energy of x per FFT band [low, high) Hz, summed over 2048-sample Hann frames
// (hop 1024) whose broadband energy in `active` is within 30 dB of the
// loudest frame.
std::vector<double> band_energies(const std::vector<float>& x, const std::vector<float>& active,
                                  const std::vector<std::pair<double, double>>& bands) {
    // 2048 samples per frame, stepped by half a frame, 1024.
    constexpr size_t n = 2048;
    std::vector<double> window(n);
    for (size_t i = 0; i < n; i++) window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / n);
    std::vector<double> frame_level;
    // Frame levels come from active, not x, so different signals can be measured over the same
    // frames.
    for (size_t start = 0; start + n <= active.size(); start += n / 2) {
        double e = 0.0;
        for (size_t i = 0; i < n; i++) e += static_cast<double>(active[start + i]) * active[start + i];
        frame_level.push_back(e);
    }
    const double loudest = *std::max_element(frame_level.begin(), frame_level.end());
    std::vector<double> sums(bands.size(), 0.0);
    std::vector<double> re(n), im(n);
    for (size_t f = 0; f < frame_level.size(); f++) {
        // 1e-3 is 30 dB below the loudest frame. Quieter frames, such as the silence between
        // prompts, are left out.
        if (frame_level[f] < loudest * 1e-3) continue;
        // Radix-2 FFT of the windowed frame.
        for (size_t i = 0, j = 0; i < n; i++) {
            re[j] = x[f * n / 2 + i] * window[i];
            im[j] = 0.0;
            size_t bit = n >> 1;
            // Increments j in reversed bit order: high set bits are cleared until a clear bit is
            // found, then that bit is set.
            for (; j & bit; bit >>= 1) j ^= bit;
            j |= bit;
        }
        // In-place butterflies for lengths 2, 4, … 2048, each combining two half-length
        // transforms.
        for (size_t len = 2; len <= n; len <<= 1) {
            const double angle = -2.0 * M_PI / static_cast<double>(len);
            for (size_t i = 0; i < n; i += len)
                for (size_t k = 0; k < len / 2; k++) {
                    const double wr = std::cos(angle * k), wi = std::sin(angle * k);
                    const size_t a = i + k, b = i + k + len / 2;
                    const double tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
                    re[b] = re[a] - tr;
                    im[b] = im[a] - ti;
                    re[a] += tr;
                    im[a] += ti;
                }
        }
        for (size_t b = 0; b < bands.size(); b++)
            for (size_t k = 1; k < n / 2; k++) {
                const double hz = 48000.0 * static_cast<double>(k) / n;
                if (hz >= bands[b].first && hz < bands[b].second) sums[b] += re[k] * re[k] + im[k] * im[k];
            }
    }
    return sums;
}

// A clean full-band voice (the 48 kHz studio prompts of alsa-utils) must not
// lose its high band: the denoiser may take at most 3 dB more from 10 to
// 16 kHz than from 4 to 8 kHz, the highest band its training speech covers.
TEST(VoiceEnhancement, FullBandVoiceKeepsItsHighBand) {
    // All eight prompts, about 15 s; three under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<const char*> names = {"Front_Center", "Front_Left", "Rear_Right"};
#else
    const std::vector<const char*> names = {"Front_Center", "Front_Left", "Front_Right", "Rear_Center",
                                            "Rear_Left",    "Rear_Right", "Side_Left",   "Side_Right"};
#endif
    std::vector<float> voice;
    for (const char* name : names) {
        int rate = 0;
        // libsndfile reads these .wav files through the same helper.
        const auto prompt = read_flac(std::string("/usr/share/sounds/alsa/") + name + ".wav", &rate);
        // A prompt that is missing or not at 48 kHz is skipped rather than resampled.
        if (prompt.empty() || rate != 48000) continue;
        voice.insert(voice.end(), prompt.begin(), prompt.end());
        // Half a second of silence after each prompt.
        voice.insert(voice.end(), 24000, 0.0f);
    }
    if (voice.empty()) GTEST_SKIP() << "no alsa-utils prompts in /usr/share/sounds/alsa";
    voice.resize(voice.size() / kFrames * kFrames);
    // The joined prompts are brought to −26 dBFS RMS, as in the noise test.
    const double gain = std::pow(10.0, -26.0 / 20.0) / rms(voice);
    for (float& v : voice) v = static_cast<float>(v * gain);

    const std::vector<std::pair<double, double>> bands = {{4000.0, 8000.0}, {10000.0, 16000.0}};
    // With every stage off, the dry engine gives the level each band has without the denoiser,
    // played through the same path.
    engine dry(1);
    const auto reference = dry.run(voice, 1);
    const std::vector<float> heard_dry(reference.begin(), reference.begin() + static_cast<long>(voice.size()));
    // Passing heard_dry as active picks the frames that every run below is also measured over.
    const auto before = band_energies(heard_dry, heard_dry, bands);

    struct row {
        const char* name;
        int neural;
        int delay;
    };
    for (const row& r : {row{"recurrent", 0, 480}, row{"neural", 1, 720}}) {
        SCOPED_TRACE(r.name);
        engine e(1);
        e.set(VLM_CONTROL_ANC_ENABLE, 1);
        e.set(VLM_CONTROL_ANC_HIGH, r.neural);
        e.set(VLM_CONTROL_ANC_MIX, 100);
        std::vector<float> padded(voice);
        // Two extra blocks, 960 samples, cover the largest delay of 720, so the aligned slice
        // below stays in range.
        padded.insert(padded.end(), 2 * kFrames, 0.0f);
        const auto heard = e.run(padded, 1);
        // Skipping delay samples lines the denoised voice up with the dry one.
        const std::vector<float> aligned(heard.begin() + r.delay,
                                         heard.begin() + r.delay + static_cast<long>(voice.size()));
        const auto after = band_energies(aligned, heard_dry, bands);
        // Each band's change against the dry run, in dB. Negative means the denoiser took energy
        // away.
        const double mid = 10.0 * std::log10(after[0] / before[0]);
        const double high = 10.0 * std::log10(after[1] / before[1]);
        std::printf("[ voice    ] %-9s 4-8 kHz %+6.2f dB, 10-16 kHz %+6.2f dB\n", r.name, mid, high);
        // For example, if 4–8 kHz lost 1 dB, 10–16 kHz may lose at most just under 4 dB.
        EXPECT_GT(high, mid - 3.0);
    }
}

#endif  // VLM_HAVE_SNDFILE

TEST(VoiceEnhancement, TwoChannelTalkerComesOutWithIdenticalChannels) {
    // Distinct left and right: a tone and a quieter one of another pitch.
    const size_t length = 60 * kFrames;
    std::vector<float> input(2 * length);
    for (size_t i = 0; i < length; i++) {
        input[i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * 220.0 * i / 48000.0));
        // The right channel is the second half of the planar input.
        input[length + i] = static_cast<float>(0.05 * std::sin(2.0 * M_PI * 1330.0 * i / 48000.0));
    }
    const int stages[] = {VLM_CONTROL_ANC_ENABLE, VLM_CONTROL_AGC_ENABLE, VLM_CONTROL_AUTO_EQ_ENABLE};
    for (int stage : stages) {
        for (int neural : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "control " << stage << " neural " << neural);
            engine e(2);
            // Only one stage is on per run; the other stages stay off from the constructor.
            e.set(stage, 1);
            // The neural flag is set for every stage, including gain control and the equaliser.
            e.set(VLM_CONTROL_ANC_HIGH, neural);
            const auto heard = e.run(input, 2);
            double difference = 0.0;
            double level = 0.0;
            // Left and right are compared sample by sample. Requiring some level rules out two
            // identical silent channels.
            for (size_t i = 0; i < length; i++) {
                difference = std::max(difference, static_cast<double>(std::fabs(heard[i] - heard[length + i])));
                level = std::max(level, static_cast<double>(std::fabs(heard[i])));
            }
            EXPECT_EQ(difference, 0.0);
            EXPECT_GT(level, 0.0);
        }
    }
}

TEST(VoiceEnhancement, BypassLeavesTheVoiceUntouched) {
    // Every stage switched on, but bypass: the listener hears exactly what
    // it hears with every stage off, and both in the same block, with no
    // delay at all.
    const size_t length = 20 * kFrames;
    std::vector<float> input(length);
    for (size_t i = 0; i < length; i++)
        input[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 300.0 * i / 48000.0) +
                                      0.1 * std::sin(2.0 * M_PI * 6100.0 * i / 48000.0));
    // The plain engine keeps every stage off, as the constructor left it.
    engine plain(1);
    const auto reference = plain.run(input, 1);
    engine bypassed(1);
    // Stereo bypass here is set on the talker, in addition to the listener's own bypass set by the
    // constructor.
    for (int control : {VLM_CONTROL_ANC_ENABLE, VLM_CONTROL_AGC_ENABLE, VLM_CONTROL_AUTO_EQ_ENABLE,
                        VLM_CONTROL_MIXING_3D_ENABLE, VLM_CONTROL_STEREO_BYPASS_ENABLE})
        bypassed.set(control, 1);
    const auto heard = bypassed.run(input, 1);
    ASSERT_EQ(heard.size(), 2 * length);
    ASSERT_EQ(reference.size(), 2 * length);
    // Exact equality in both channels from the first sample, so any delay or gain change fails.
    for (size_t c = 0; c < 2; c++)
        for (size_t i = 0; i < length; i++)
            ASSERT_EQ(heard[c * length + i], reference[c * length + i]) << c << " " << i;
    // The maximum must exceed 0.1, so two silent runs cannot pass.
    EXPECT_GT(*std::max_element(heard.begin(), heard.end()), 0.1f);
}

TEST(VoiceEnhancement, TalkerRecoversFromOneBlockOfHugeSamples) {
    // A noisy talker with one block of a square wave at an absurd but finite
    // amplitude, as a caller sending integer-scaled or garbage floats would,
    // heard by a listener with its limiter on. From a second after the block
    // on, the listener hears the talker as loud as in the run without it, in
    // every noise-suppression mode, and never above the limiter's ceiling.
    const std::vector<float> voice = voice_test::synthetic_talker((voice_test::slow_build ? 9 : 16) * 24000);
    // 150 blocks × 480 = 72000 samples, which is 1.5 s.
    const size_t spike_at = 150 * kFrames;  // 1.5 s: the stages have settled
    // Levels are compared over one-second windows.
    const size_t window = 48000;
    // −0.2 dBFS, about 0.977 in linear amplitude.
    const float ceiling = std::pow(10.0f, -0.2f / 20.0f);
    struct mode {
        const char* name;
        int suppression;
        int neural;
    };
    const mode modes[] = {{"off", 0, 0}, {"recurrent", 1, 0}, {"neural", 1, 1}};
    for (const mode& m : modes) {
        auto run = [&](float spike) {
            // The listener is not bypassed, so its limiter shapes what is heard.
            engine e(1, false);
            e.set(VLM_CONTROL_ANC_ENABLE, m.suppression);
            e.set(VLM_CONTROL_ANC_HIGH, m.neural);
            e.set(VLM_CONTROL_ANC_MIX, 100);
            std::vector<float> input = voice;
            if (spike > 0.0f) voice_test::write_square_block(input, spike_at, kFrames, spike);
            return e.run(input, 1);
        };
        // Each noise-suppression mode gets its own reference run without the spike.
        const std::vector<float> reference = run(0.0f);
        for (float spike : voice_test::huge_sample_values()) {
            SCOPED_TRACE(testing::Message() << m.name << ", spike " << spike);
            const std::vector<float> heard = run(spike);
            float loudest = 0.0f;
            // The peak is taken over the whole output, both channels and the spike block included.
            for (float v : heard) loudest = std::max(loudest, std::fabs(v));
            EXPECT_LE(loudest, ceiling);
            // The level of every second from one second after the block on.
            double worst = 0.0;
            // Windows start one second after the spike, at 2.5 s. For 16 × 24000 = 384000 samples
            // that gives five windows, starting at 120000, 168000, 216000, 264000 and 312000.
            for (size_t start = spike_at + 48000; start + window <= voice.size(); start += window) {
                const double difference = voice_test::level_db(heard.data() + start, window) -
                                          voice_test::level_db(reference.data() + start, window);
                // worst keeps the largest level difference in either direction.
                worst = std::max(worst, std::fabs(difference));
            }
            std::printf("[ spike    ] %-9s %-12g peak %.4f, level differs by up to %.2f dB\n", m.name,
                        static_cast<double>(spike), static_cast<double>(loudest), worst);
            // Every window after the spike must be within 1 dB of the run without it.
            EXPECT_LE(worst, 1.0);
        }
    }
}

}  // namespace
