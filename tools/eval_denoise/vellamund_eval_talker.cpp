// Pushes talker recordings through the public C interface and writes what a
// listener hears: one talker (mono, at its own input rate, noise suppression
// as asked), one listener on the plain stereo sum with stereo bypass on so the
// limiter and master gain stay out of the measurement. AGC and auto EQ are
// left at their default, off.
//
//   vellamund_eval_talker [--dfn-table t.bin] [--rnn-table t.bin] --rate R
//       --mode off|recurrent|neural in.f32 out.f32 [in.f32 out.f32 ...]
//
// in.f32: raw mono float32 at R Hz. out.f32: raw mono float32 at 48000 Hz, the
// listener's left channel scaled back by sqrt(2) (the mixer spreads a mono
// source at -3 dB to both sides), followed by 0.1 s of the stream's tail so
// the denoiser's latency does not cut the end. No latency is removed: the
// caller measures it. Every pair gets a fresh library, so every file is the
// start of a new stream.
//
// --dfn-table / --rnn-table replace the tables built into this program before
// any library exists, so candidate tables are judged without rebuilding; the
// file must have exactly the size of the built-in table.
//
// A line per run goes to stderr: seconds of audio and seconds spent in the
// input calls (where the talker's processing runs).
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vellamund.h"

extern "C" const float vellamund_dfn_weights[];
extern "C" const char vellamund_dfn_weights_end[];
extern "C" const int8_t vellamund_rnn_model_data[];
extern "C" const int8_t vellamund_rnn_model_data_end[];

namespace {

constexpr int kOutputRate = 48000;
constexpr int kBlock = 480;
constexpr int kRoom = 1;
constexpr int kTalker = 1;
constexpr int kListener = 2;
constexpr int kTailBlocks = 10;

bool read_bytes(const char* path, std::vector<char>& out) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    out.resize(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(f);
}

// Overwrites a built-in read-only table in this process's image.
bool replace_table(const char* what, const void* begin, const void* end, const char* path) {
    std::vector<char> bytes;
    const auto size = static_cast<size_t>(static_cast<const char*>(end) - static_cast<const char*>(begin));
    if (!read_bytes(path, bytes) || bytes.size() != size) {
        std::fprintf(stderr, "%s table %s: cannot read %zu bytes\n", what, path, size);
        return false;
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(end) + page - 1) & ~(page - 1);
    void* region = reinterpret_cast<void*>(first);
    if (mprotect(region, last - first, PROT_READ | PROT_WRITE) != 0) {
        std::perror("mprotect");
        return false;
    }
    std::memcpy(const_cast<void*>(begin), bytes.data(), size);
    mprotect(region, last - first, PROT_READ);
    std::fprintf(stderr, "%s table: %s (%zu bytes)\n", what, path, size);
    return true;
}

bool ok(vlm_error_code code, const char* call) {
    if (code == VLM_ERROR_NONE) return true;
    std::fprintf(stderr, "%s: %s\n", call, vlm_error_code_to_string(code));
    return false;
}

// One fresh stream: returns false on any engine or file error.
bool run(const std::vector<float>& input, int rate, int mode, std::vector<float>& heard, double& busy) {
    vlm_library_configuration config{kOutputRate, kBlock, 2, false, 1};
    vlm_error_code code = VLM_ERROR_NONE;
    vlm_handle lib = vlm_initialize_library_from_memory(nullptr, nullptr, config, &code);
    if (!lib) return ok(code, "vlm_initialize_library_from_memory");
    bool good =
        ok(vlm_create_room(lib, kRoom), "vlm_create_room") &&
        ok(vlm_add_participant(lib, kRoom, kTalker, "talker", {rate, 1, VLM_PARTICIPANT_SOURCE_ONLY}),
           "vlm_add_participant talker") &&
        ok(vlm_add_participant(lib, kRoom, kListener, "listener", {kOutputRate, 1, VLM_PARTICIPANT_LISTENER_ONLY}),
           "vlm_add_participant listener") &&
        ok(vlm_set_participant_state(lib, kRoom, kListener, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1), "listener bypass") &&
        ok(vlm_set_participant_state(lib, kRoom, kTalker, VLM_CONTROL_ANC_ENABLE, mode > 0 ? 1 : 0),
           "talker noise suppression") &&
        ok(vlm_set_participant_state(lib, kRoom, kTalker, VLM_CONTROL_ANC_HIGH, mode == 2 ? 1 : 0),
           "talker denoiser") &&
        ok(vlm_set_participant_state(lib, kRoom, kTalker, VLM_CONTROL_ANC_MIX, 100), "talker mix");
    const int in_frames = rate * kBlock / kOutputRate;
    const size_t blocks = (input.size() + in_frames - 1) / in_frames + kTailBlocks;
    std::vector<float> block(static_cast<size_t>(in_frames));
    std::vector<float> out(2 * kBlock);
    heard.assign(blocks * kBlock, 0.0f);
    busy = 0.0;
    for (size_t b = 0; good && b < blocks; ++b) {
        const size_t at = b * static_cast<size_t>(in_frames);
        for (int i = 0; i < in_frames; ++i) block[i] = at + i < input.size() ? input[at + i] : 0.0f;
        const auto t0 = std::chrono::steady_clock::now();
        good = ok(vlm_input_audio_float(lib, kRoom, kTalker, block.data(), in_frames), "vlm_input_audio_float");
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!good) break;
        good = ok(vlm_output_audio_float(lib, kRoom, kListener, out.data()), "vlm_output_audio_float");
        for (int i = 0; good && i < kBlock; ++i) heard[b * kBlock + i] = out[i] * static_cast<float>(M_SQRT2);
    }
    vlm_destroy_library(lib);
    return good;
}

}  // namespace

int main(int argc, char** argv) {
    int rate = 0;
    int mode = -1;
    int arg = 1;
    for (; arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        const std::string opt = argv[arg];
        const char* value = argv[arg + 1];
        if (opt == "--rate") {
            rate = std::atoi(value);
        } else if (opt == "--mode") {
            const std::string m = value;
            mode = m == "off" ? 0 : m == "recurrent" ? 1 : m == "neural" ? 2 : -1;
        } else if (opt == "--dfn-table") {
            if (!replace_table("neural", vellamund_dfn_weights, vellamund_dfn_weights_end, value)) return 1;
        } else if (opt == "--rnn-table") {
            if (!replace_table("recurrent", vellamund_rnn_model_data, vellamund_rnn_model_data_end, value)) return 1;
        } else {
            break;
        }
    }
    if (rate <= 0 || mode < 0 || arg >= argc || (argc - arg) % 2 != 0) {
        std::fprintf(stderr,
                     "usage: %s [--dfn-table t.bin] [--rnn-table t.bin] --rate R --mode off|recurrent|neural "
                     "in.f32 out.f32 [...]\n",
                     argv[0]);
        return 1;
    }
    vlm_enable_logging(true);
    vlm_set_log_level(VLM_LOG_ERROR);
    for (; arg < argc; arg += 2) {
        std::vector<char> bytes;
        if (!read_bytes(argv[arg], bytes)) {
            std::fprintf(stderr, "cannot read %s\n", argv[arg]);
            return 1;
        }
        std::vector<float> input(bytes.size() / sizeof(float));
        std::memcpy(input.data(), bytes.data(), input.size() * sizeof(float));
        std::vector<float> heard;
        double busy = 0.0;
        if (!run(input, rate, mode, heard, busy)) return 1;
        std::ofstream f(argv[arg + 1], std::ios::binary);
        f.write(reinterpret_cast<const char*>(heard.data()),
                static_cast<std::streamsize>(heard.size() * sizeof(float)));
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", argv[arg + 1]);
            return 1;
        }
        std::fprintf(stderr, "%s: %.3f s audio, %.4f s in input calls\n", argv[arg],
                     static_cast<double>(input.size()) / rate, busy);
    }
    return 0;
}
