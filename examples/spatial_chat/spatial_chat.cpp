// Spatial voice chat with Vellamund, as an application would use the
// installed library: three talkers read from WAV files, one of them at
// 16 kHz and one noisy with the neural denoiser on, heard by one listener in
// 3D over headphones; engine messages go through the application's own log
// handler, and the listener's output is written to a stereo WAV file.
//
//   vellamund_spatial_chat [--out FILE] TALKER1.wav TALKER2.wav TALKER3.wav
//   vellamund_spatial_chat --make-talkers DIR
//   vellamund_spatial_chat --help
//
// The talkers speak in turn. Each talker's input rate is its file's rate
// (any rate up to 48000 Hz that is a multiple of 100 Hz: with 10 ms blocks,
// a block must hold a whole number of samples). The third talker has the
// neural denoiser on.
#include <vellamund.h>
#include <vlm_logger.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wav_file.h"

namespace {

// The engine's output: 48 kHz stereo in 10 ms blocks, planar (left block,
// then right block), 3D rendering at spatial quality 3.
constexpr int output_rate = 48000;
constexpr int block_frames = 480;
constexpr int room_id = 1;
constexpr int listener_id = 10;
constexpr double pause_seconds = 0.5;  // between one talker's end and the next one's start
constexpr double tail_seconds = 0.5;   // rendered after the last talker, for the reverberation

struct talker {
    int id;
    const char* name;
    vlm_position position;  // x right, y up, z ahead of the listener, in the room's unit
    bool denoise;
    wav_audio audio;
    double start_seconds = 0.0;
};

// The application's log handler: engine lines go to standard error with a
// prefix of our own, and warnings and errors are counted. It runs under the
// engine logger's lock, so it only formats and counts: it never logs
// through vlm_logger and never calls the engine.
class chat_log_handler : public vlm_logger_handler {
public:
    void handle(vlm_log_level level, const char* message) override {
        std::fprintf(stderr, "[engine %s] %s\n", vlm_logger::to_string(level).c_str(), message);
        if (level >= VLM_LOG_WARNING) ++problems;
    }
    std::atomic<int> problems{0};
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vellamund_spatial_chat [--out FILE] TALKER1.wav TALKER2.wav TALKER3.wav\n"
                 "       vellamund_spatial_chat --make-talkers DIR\n"
                 "\n"
                 "Three talkers speak in turn, each %.1f s after the previous one ended, and one\n"
                 "listener hears them in 3D: talker 1 ahead to the left, talker 2 ahead to the\n"
                 "right, talker 3 on the left with the neural denoiser on. The listener's\n"
                 "binaural output is written to FILE (default spatial_chat.wav), 48 kHz stereo;\n"
                 "listen with headphones.\n"
                 "\n"
                 "Talker files: WAV, 16-bit PCM or 32-bit float, mono or stereo, at a rate of\n"
                 "at most 48000 Hz that is a multiple of 100 Hz (for example 16000 or 48000).\n"
                 "\n"
                 "  --out FILE          where to write the listener's output\n"
                 "  --make-talkers DIR  write three talker files into DIR, made from the\n"
                 "                      alsa-utils voice prompts (/usr/share/sounds/alsa):\n"
                 "                      talker1_48k.wav, talker2_16k.wav (resampled to 16 kHz)\n"
                 "                      and talker3_noisy.wav (1 s of noise, then speech in noise)\n"
                 "  --help              show this text\n",
                 pause_seconds);
}

bool check(vlm_error_code code, const char* what) {
    if (code == VLM_ERROR_NONE) return true;
    std::fprintf(stderr, "vellamund_spatial_chat: %s failed: %s (%d)\n", what, vlm_error_code_to_string(code), code);
    return false;
}

// ---- talker files made from the alsa-utils prompts ----------------------

// 48 kHz to 16 kHz: a windowed-sinc low-pass at 7 kHz, then every third sample.
wav_audio to_16k(const wav_audio& in) {
    constexpr int half = 47;
    constexpr double cutoff = 7000.0 / 48000.0;
    constexpr double pi = 3.14159265358979323846;
    std::vector<double> taps(2 * half + 1);
    double sum = 0.0;
    for (int k = -half; k <= half; ++k) {
        const double sinc = k == 0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * k) / (pi * k);
        const double window = 0.42 + 0.5 * std::cos(pi * k / half) + 0.08 * std::cos(2.0 * pi * k / half);
        taps[size_t(k + half)] = sinc * window;
        sum += sinc * window;
    }
    wav_audio out;
    out.sample_rate = 16000;
    out.channels = 1;
    for (int n = 0; n < in.frames(); n += 3) {
        double acc = 0.0;
        for (int k = -half; k <= half; ++k) {
            const int i = n - k;
            if (i >= 0 && i < in.frames()) acc += taps[size_t(k + half)] * in.samples[size_t(i * in.channels)];
        }
        out.samples.push_back(float(acc / sum));
    }
    return out;
}

// One second of white noise, then the speech, with the same noise throughout
// at 5 dB below the speech's level.
wav_audio noisy(const wav_audio& in) {
    double energy = 0.0;
    int active = 0;
    for (int i = 0; i < in.frames(); ++i) {
        const double v = in.samples[size_t(i * in.channels)];
        if (std::fabs(v) > 1e-3) {
            energy += v * v;
            ++active;
        }
    }
    const double speech_rms = std::sqrt(energy / std::max(active, 1));
    const double noise_rms = speech_rms * std::pow(10.0, -5.0 / 20.0);
    const double amplitude = noise_rms * std::sqrt(3.0);  // uniform on [-a, a] has RMS a / sqrt(3)
    wav_audio out;
    out.sample_rate = in.sample_rate;
    out.channels = 1;
    unsigned state = 12345u;
    for (int i = -in.sample_rate; i < in.frames(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = amplitude * (double(state >> 8) / 8388608.0 - 1.0);
        const double speech = i >= 0 ? in.samples[size_t(i * in.channels)] : 0.0;
        out.samples.push_back(float(speech + noise));
    }
    return out;
}

int make_talkers(const std::string& dir) {
    const std::string prompts = "/usr/share/sounds/alsa/";
    wav_audio first, second, third;
    std::string error;
    if (!read_wav(prompts + "Front_Left.wav", first, error) || !read_wav(prompts + "Front_Right.wav", second, error) ||
        !read_wav(prompts + "Rear_Center.wav", third, error)) {
        std::fprintf(stderr, "vellamund_spatial_chat: %s (Debian package alsa-utils)\n", error.c_str());
        return 1;
    }
    const std::string paths[3] = {dir + "/talker1_48k.wav", dir + "/talker2_16k.wav", dir + "/talker3_noisy.wav"};
    const wav_audio made[3] = {first, to_16k(second), noisy(third)};
    for (int i = 0; i < 3; ++i) {
        if (!write_wav(paths[i], made[i])) {
            std::fprintf(stderr, "vellamund_spatial_chat: cannot write %s\n", paths[i].c_str());
            return 1;
        }
        std::printf("%s: %d Hz, %.2f s\n", paths[i].c_str(), made[i].sample_rate, made[i].seconds());
    }
    return 0;
}

// ---- the scene ------------------------------------------------------------

// Adds a talker: its input rate and channels are its file's. Source-only: a
// talker here hears nothing, so the engine builds no output side for it.
bool add_talker(vlm_handle engine, const talker& t) {
    vlm_participant_configuration configuration;
    configuration.input_sampling_rate = t.audio.sample_rate;
    configuration.input_number_channels = t.audio.channels;
    configuration.type = VLM_PARTICIPANT_SOURCE_ONLY;
    if (!check(vlm_add_participant(engine, room_id, t.id, t.name, configuration), "adding a talker")) return false;
    // A talker faces the listener's way; its heading does not change how it
    // is heard (only the listener's heading turns the scene).
    const vlm_heading heading = {0, 0};
    if (!check(vlm_set_participant_position(engine, room_id, t.id, t.position, heading), "placing a talker")) {
        return false;
    }
    if (t.denoise) {
        // Noise suppression is a talker's control: it cleans what this
        // talker sends. Mode 1 is the neural denoiser (0 the recurrent one).
        if (!check(vlm_set_participant_state(engine, room_id, t.id, VLM_CONTROL_ANC_ENABLE, 1), "denoiser on") ||
            !check(vlm_set_participant_state(engine, room_id, t.id, VLM_CONTROL_ANC_HIGH, 1), "neural denoiser")) {
            return false;
        }
    }
    return true;
}

// Feeds talker `t` its next block if it is speaking in block `block`.
bool feed_talker(vlm_handle engine, const talker& t, long block, std::vector<float>& planar) {
    const int frames = t.audio.sample_rate / 100;  // one 10 ms block at the talker's rate
    const long first = std::lround(t.start_seconds * output_rate / block_frames);
    const long offset = (block - first) * frames;
    if (block < first || offset >= t.audio.frames()) return true;  // silent: nothing to send
    // Planar input: the first channel's block, then the second's. The last
    // block is padded with silence.
    planar.assign(size_t(frames * t.audio.channels), 0.0f);
    for (int i = 0; i < frames && offset + i < t.audio.frames(); ++i) {
        for (int c = 0; c < t.audio.channels; ++c) {
            planar[size_t(c * frames + i)] = t.audio.samples[size_t((offset + i) * t.audio.channels + c)];
        }
    }
    return check(vlm_input_audio_float(engine, room_id, t.id, planar.data(), frames), "talker input");
}

int run_chat(const std::string& out_path, talker* talkers) {
    // Engine messages from here on go through our handler; INFO shows each
    // change of the scene as the engine confirms it.
    chat_log_handler log;
    vlm_logger::get_logger()->initialize(&log);
    vlm_set_log_level(VLM_LOG_INFO);

    vlm_library_configuration configuration;
    configuration.output_sampling_rate = output_rate;
    configuration.output_number_frames = block_frames;
    configuration.output_number_channels = 2;
    configuration.interleaved = false;
    configuration.spatial_quality = 3;
    vlm_error_code code = VLM_ERROR_NONE;
    // No room-layout file: the built-in open room, where participants stand
    // at free positions. No websocket configuration: the engine says with an
    // ERROR line that the websocket calls are unavailable, and goes on.
    vlm_handle engine = vlm_initialize_library(nullptr, nullptr, configuration, &code);
    int status = 1;
    if (engine != nullptr && check(vlm_create_room(engine, room_id), "creating the room")) {
        bool ok = true;
        for (int i = 0; ok && i < 3; ++i) ok = add_talker(engine, talkers[i]);

        // The listener: hears, sends nothing. 3D rendering is a listener's
        // control; it stands at the origin facing +z.
        const vlm_participant_configuration listener = {output_rate, 1, VLM_PARTICIPANT_LISTENER_ONLY};
        const vlm_position origin = {0, 0, 0};
        const vlm_heading ahead = {0, 0};
        ok = ok && check(vlm_add_participant(engine, room_id, listener_id, "you", listener), "adding the listener") &&
             check(vlm_set_participant_position(engine, room_id, listener_id, origin, ahead), "placing the listener") &&
             check(vlm_set_participant_state(engine, room_id, listener_id, VLM_CONTROL_MIXING_3D_ENABLE, 1), "3D on") &&
             check(vlm_set_participant_state(engine, room_id, listener_id, VLM_CONTROL_DEVICE, VLM_DEVICE_HEADPHONE),
                   "headphones");
        vlm_set_log_level(VLM_LOG_WARNING);  // the audio loop: only problems

        double end_seconds = 0.0;
        for (int i = 0; ok && i < 3; ++i) {
            int azimuth = 0, elevation = 0, distance = 0;
            ok = check(vlm_get_participant_spherical(engine, room_id, listener_id, talkers[i].id, &azimuth, &elevation,
                                                     &distance),
                       "where a talker is heard");
            end_seconds = std::max(end_seconds, talkers[i].start_seconds + talkers[i].audio.seconds());
            std::printf(
                "talker %d %-6s %5d Hz %d ch  %5.2f-%5.2f s  heard at azimuth %4d, elevation %d, distance %d%s\n",
                talkers[i].id, talkers[i].name, talkers[i].audio.sample_rate, talkers[i].audio.channels,
                talkers[i].start_seconds, talkers[i].start_seconds + talkers[i].audio.seconds(), azimuth, elevation,
                distance, talkers[i].denoise ? "  (neural denoiser)" : "");
        }

        // Real time would run one block every 10 ms, the talkers' input as
        // their packets arrive and the output on the audio thread; here the
        // blocks are simply processed in order.
        const long blocks = std::lround((end_seconds + tail_seconds) * output_rate / block_frames);
        wav_audio out;
        out.sample_rate = output_rate;
        out.channels = 2;
        out.samples.reserve(size_t(blocks) * block_frames * 2);
        std::vector<float> input;
        std::vector<float> rendered(2 * block_frames);
        for (long b = 0; ok && b < blocks; ++b) {
            for (int i = 0; ok && i < 3; ++i) ok = feed_talker(engine, talkers[i], b, input);
            code = vlm_output_audio_float(engine, room_id, listener_id, rendered.data());
            // Nobody speaking is not an error: the engine has zeroed the block.
            if (code != VLM_ERROR_NO_INPUT_AUDIO) ok = ok && check(code, "listener output");
            for (int i = 0; i < block_frames; ++i) {
                out.samples.push_back(rendered[size_t(i)]);                 // left
                out.samples.push_back(rendered[size_t(block_frames + i)]);  // right
            }
        }
        if (ok && write_wav(out_path, out)) {
            std::printf("wrote %s: %.2f s, 48 kHz stereo; engine warnings and errors: %d\n", out_path.c_str(),
                        out.seconds(), log.problems.load());
            status = 0;
        } else if (ok) {
            std::fprintf(stderr, "vellamund_spatial_chat: cannot write %s\n", out_path.c_str());
        }
    } else if (engine == nullptr) {
        std::fprintf(stderr, "vellamund_spatial_chat: the engine did not start: %s\n", vlm_error_code_to_string(code));
    }
    vlm_destroy_library(engine);  // also the room and its participants
    // The handler is ours and ends with this function: hand logging back to
    // the default handler first.
    vlm_logger::get_logger()->initialize(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out_path = "spatial_chat.wav";
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            return 0;
        } else if ((arg == "--out" || arg == "--make-talkers") && i + 1 < argc) {
            if (arg == "--make-talkers") return make_talkers(argv[i + 1]);
            out_path = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "vellamund_spatial_chat: unknown option or missing value: %s\n\n", arg.c_str());
            print_usage(stderr);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 3) {
        std::fprintf(stderr, "vellamund_spatial_chat: three talker files are needed\n\n");
        print_usage(stderr);
        return 2;
    }

    // Talker 1 ahead on the left and talker 2 ahead on the right, about 100
    // units away, talker 3 100 units to the left. The unit is the room's, as
    // in the room-layout document and the distance controls; taken as 1 cm,
    // everyone sits about a metre from the listener, close enough to be
    // heard clearly from their side (the 3D room sound grows with distance).
    talker talkers[3] = {
        {1, "anna", {-70, 0, 70}, false, {}},
        {2, "ben", {70, 0, 70}, false, {}},
        {3, "carla", {-100, 0, 0}, true, {}},
    };
    double start = 0.0;
    for (int i = 0; i < 3; ++i) {
        std::string error;
        if (!read_wav(files[size_t(i)], talkers[i].audio, error)) {
            std::fprintf(stderr, "vellamund_spatial_chat: %s\n", error.c_str());
            return 1;
        }
        const int rate = talkers[i].audio.sample_rate;
        if (rate < 100 || rate > output_rate || rate % 100 != 0) {
            std::fprintf(stderr,
                         "vellamund_spatial_chat: %s is at %d Hz; a talker's rate must be a multiple of 100 Hz "
                         "up to 48000 Hz\n",
                         files[size_t(i)].c_str(), rate);
            return 1;
        }
        talkers[i].start_seconds = start;
        start += talkers[i].audio.seconds() + pause_seconds;
    }
    std::printf("Vellamund %s\n", vlm_get_version());
    return run_chat(out_path, talkers);
}
