// A talker whose input has fallen to tiny values (1e-37, far below hearing)
// against one that speaks at a normal level, through the same chain: the
// talker with gain control and equaliser on, the listener in each mode.
// Without flushing, the tiny values and the states they leave become
// subnormal numbers and cost many times a normal block. The figures:
// "normal_ms" and "tiny_ms", one input and one output call each, and
// "tiny_over_normal" (goal: within 1.1).
//
// Argument: listener mode (0 plain, 1 binaural, 2 loudspeakers, 3 binaural
// with recurrent suppression, 4 binaural with neural suppression).
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "vellamund.h"

namespace {

constexpr int frames = 480;
using clock_type = std::chrono::steady_clock;

struct scene {
    vlm_handle engine = nullptr;
    std::vector<float> block = std::vector<float>(frames);
    std::vector<float> heard = std::vector<float>(2 * frames);
    double level = 0.0;
    long long phase = 0;

    scene(int mode, double input_level) : level(input_level) {
        vlm_error_code code = VLM_ERROR_NONE;
        engine = vlm_initialize_library(nullptr, nullptr, {48000, frames, 2, false, 1}, &code);
        if (engine == nullptr) return;
        vlm_create_room(engine, 0);
        vlm_add_participant(engine, 0, 1, "talker", {48000, 1, VLM_PARTICIPANT_SOURCE_ONLY});
        vlm_add_participant(engine, 0, 2, "listener", {48000, 1, VLM_PARTICIPANT_LISTENER_ONLY});
        vlm_set_participant_position(engine, 0, 1, {100, 0, 100}, {0, 0});
        vlm_set_participant_state(engine, 0, 1, VLM_CONTROL_AGC_ENABLE, 1);
        vlm_set_participant_state(engine, 0, 1, VLM_CONTROL_AUTO_EQ_ENABLE, 1);
        vlm_set_participant_state(engine, 0, 1, VLM_CONTROL_ANC_ENABLE, mode >= 3);
        vlm_set_participant_state(engine, 0, 1, VLM_CONTROL_ANC_HIGH, mode == 4);
        vlm_set_participant_state(engine, 0, 2, VLM_CONTROL_MIXING_3D_ENABLE, mode != 0);
        vlm_set_participant_state(engine, 0, 2, VLM_CONTROL_DEVICE,
                                  mode == 2 ? VLM_DEVICE_SPEAKER : VLM_DEVICE_HEADPHONE);
    }
    ~scene() {
        if (engine != nullptr) vlm_destroy_library(engine);
    }
    // One block through the chain; returns its time in milliseconds.
    double run() {
        for (int k = 0; k < frames; ++k, ++phase) {
            const double t = double(phase) / 48000.0;
            block[size_t(k)] = float(level * (std::sin(2 * M_PI * 180 * t) + 0.3 * std::sin(2 * M_PI * 2300 * t)));
        }
        const auto start = clock_type::now();
        vlm_input_audio_float(engine, 0, 1, block.data(), frames);
        vlm_output_audio_float(engine, 0, 2, heard.data());
        return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    }
};

void denormal_talker(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    vlm_enable_logging(false);
    scene normal(mode, 0.2), tiny(mode, 1e-37);
    if (normal.engine == nullptr || tiny.engine == nullptr) {
        state.SkipWithError("engine start-up failed");
        vlm_enable_logging(true);
        return;
    }
    // States settle (and the tiny one's decay) before timing.
    for (int k = 0; k < 200; ++k) {
        normal.run();
        tiny.run();
    }
    double normal_ms = 0.0, tiny_ms = 0.0;
    long long blocks = 0;
    for (auto _ : state) {
        // Taking turns spreads the machine's other load over both.
        normal_ms += normal.run();
        tiny_ms += tiny.run();
        ++blocks;
    }
    if (blocks > 0) {
        state.counters["normal_ms"] = normal_ms / double(blocks);
        state.counters["tiny_ms"] = tiny_ms / double(blocks);
        state.counters["tiny_over_normal"] = normal_ms > 0.0 ? tiny_ms / normal_ms : 0.0;
    }
    vlm_enable_logging(true);
}

BENCHMARK(denormal_talker)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
