// Checks what the spatial chat example wrote, from its three talker files and
// its output: the output covers every turn and never exceeds full scale;
// during each talker's turn the side the talker stands on is the louder one
// (talkers 1 and 3 on the left, talker 2 on the right); and the third talker,
// whose file starts with a second of noise alone, reaches the listener with
// the noise pushed down against the speech (its neural denoiser is on).
//
//   spatial_chat_check TALKER1.wav TALKER2.wav TALKER3.wav OUTPUT.wav
#include <cmath>
#include <cstdio>
#include <string>

#include "wav_file.h"

namespace {

constexpr double pause_seconds = 0.5;  // the example's pause between turns
constexpr double noise_lead_seconds = 1.0;

// Mean power in dB of one channel between two times; with `presence`, of
// the first difference of the signal, which weights the upper frequencies
// where the head shadows the far ear most.
double level_db(const wav_audio& a, int channel, double from, double to, bool presence = false) {
    const int first = std::max(1, int(from * a.sample_rate));
    const int last = std::min(a.frames(), int(to * a.sample_rate));
    double energy = 0.0;
    for (int i = first; i < last; ++i) {
        double v = a.samples[size_t(i * a.channels + channel)];
        if (presence) v -= a.samples[size_t((i - 1) * a.channels + channel)];
        energy += v * v;
    }
    return 10.0 * std::log10(std::max(energy / std::max(last - first, 1), 1e-20));
}

int failures = 0;
void expect(bool ok, const char* what, double value) {
    std::printf("%s %s: %.2f\n", ok ? "ok  " : "FAIL", what, value);
    if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: spatial_chat_check TALKER1.wav TALKER2.wav TALKER3.wav OUTPUT.wav\n");
        return 2;
    }
    wav_audio talkers[3], out;
    std::string error;
    for (int i = 0; i < 4; ++i) {
        if (!read_wav(argv[i + 1], i < 3 ? talkers[i] : out, error)) {
            std::fprintf(stderr, "spatial_chat_check: %s\n", error.c_str());
            return 1;
        }
    }
    double start[3];
    double t = 0.0;
    for (int i = 0; i < 3; ++i) {
        start[i] = t;
        t += talkers[i].seconds() + pause_seconds;
    }
    const double end = start[2] + talkers[2].seconds();

    expect(out.sample_rate == 48000 && out.channels == 2, "output is 48 kHz stereo (rate)", out.sample_rate);
    expect(out.seconds() >= end, "output covers every turn (seconds)", out.seconds());
    float peak = 0.0f;
    for (float v : out.samples) peak = std::max(peak, std::fabs(v));
    expect(peak < 1.0f, "output peak below full scale", peak);

    // Where each talker is heard: left minus right level over its turn,
    // leaving out the first and last 0.1 s.
    const double side[3] = {1.0, -1.0, 1.0};  // + left louder, - right louder
    const char* names[3] = {"talker 1 (ahead left): left over right, dB", "talker 2 (ahead right): right over left, dB",
                            "talker 3 (left): left over right, dB"};
    for (int i = 0; i < 3; ++i) {
        const double from = start[i] + (i == 2 ? noise_lead_seconds : 0.0) + 0.1;
        const double to = start[i] + talkers[i].seconds() - 0.1;
        const double lead = side[i] * (level_db(out, 0, from, to, true) - level_db(out, 1, from, to, true));
        expect(lead >= 3.0, names[i], lead);
        expect(level_db(out, 0, from, to) > -50.0, "  and is heard (left level, dBFS)", level_db(out, 0, from, to));
    }

    // The denoised talker: speech over noise in its file, and in what the
    // listener hears (the louder, left channel). The noise alone is measured
    // in the second half of the lead, once the denoiser has settled.
    const double speech_in = level_db(talkers[2], 0, noise_lead_seconds + 0.1, talkers[2].seconds() - 0.1);
    const double noise_in = level_db(talkers[2], 0, 0.5, noise_lead_seconds - 0.05);
    const double speech_out =
        level_db(out, 0, start[2] + noise_lead_seconds + 0.1, start[2] + talkers[2].seconds() - 0.1);
    const double noise_out = level_db(out, 0, start[2] + 0.5, start[2] + noise_lead_seconds - 0.05);
    const double gain = (speech_out - noise_out) - (speech_in - noise_in);
    expect(gain >= 10.0, "talker 3: speech-to-noise ratio gained by the denoiser, dB", gain);

    if (failures > 0) {
        std::printf("spatial_chat_check: %d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
