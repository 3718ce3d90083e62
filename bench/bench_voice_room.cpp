// The 16-person conference with every talker's voice denoised: one iteration
// is one 10 ms block in which all sixteen talk and listen. "realtime" is the
// real-time factor (seconds of audio per second of computing).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "vellamund.h"

namespace {

// 480 samples at 48 kHz is the 10 ms block that the realtime counter counts as 0.01 s per
// iteration.
constexpr int frames = 480;

void bm_voice_room_block(benchmark::State& state) {
    const int people = 16;
    const int suppression = static_cast<int>(state.range(0));  // 0 off, 1 recurrent, 2 neural
    const bool everything = state.range(1) != 0;               // with gain control and equaliser
    // Logging stays off for the run and is switched back on at both exits: the start-up failure
    // below and the end.
    vlm_enable_logging(false);
    vlm_error_code code = VLM_ERROR_NONE;
    vlm_handle engine = vlm_initialize_library(nullptr, nullptr, {48000, frames, 2, false, 3}, &code);
    if (engine == nullptr) {
        state.SkipWithError("engine start-up failed");
        vlm_enable_logging(true);
        return;
    }
    vlm_create_room(engine, 0);
    // Ids run from 1 to 16 on a circle of radius 150; id 4, at angle π/2, stands at x 150, z 0.
    for (int id = 1; id <= people; id++) {
        vlm_add_participant(engine, 0, id, "p", {48000, 1, VLM_PARTICIPANT_REGULAR});
        const double angle = 2.0 * M_PI * id / people;
        vlm_set_participant_position(engine, 0, id,
                                     {static_cast<int>(150 * std::sin(angle)), 0,
                                      static_cast<int>(150 * std::cos(angle))},
                                     {0, 0});
    }
    // These are set after all sixteen are added. Suppression 0 turns noise cancelling off, and 2
    // also sets its high mode.
    vlm_set_all_participants_state(engine, 0, VLM_CONTROL_MIXING_3D_ENABLE, 1);
    vlm_set_all_participants_state(engine, 0, VLM_CONTROL_ANC_ENABLE, suppression != 0 ? 1 : 0);
    vlm_set_all_participants_state(engine, 0, VLM_CONTROL_ANC_HIGH, suppression == 2 ? 1 : 0);
    vlm_set_all_participants_state(engine, 0, VLM_CONTROL_AGC_ENABLE, everything ? 1 : 0);
    vlm_set_all_participants_state(engine, 0, VLM_CONTROL_AUTO_EQ_ENABLE, everything ? 1 : 0);

    std::vector<float> block(frames);
    std::vector<float> rendered(2 * frames);
    // With a fixed seed, the same block (a sine plus noise in [-0.01, 0.01) from the top 24 bits
    // of the generator) is fed every iteration.
    unsigned seed = 7u;
    for (int i = 0; i < frames; i++) {
        seed = seed * 1664525u + 1013904223u;
        block[static_cast<size_t>(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i)) +
                                        0.01f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    // Every talker's input for the block goes in before any listener renders, and all listeners
    // share one output buffer.
    for (auto _ : state) {
        for (int id = 1; id <= people; id++) vlm_input_audio_float(engine, 0, id, block.data(), frames);
        for (int id = 1; id <= people; id++) vlm_output_audio_float(engine, 0, id, rendered.data());
        benchmark::DoNotOptimize(rendered.data());
    }
    // Audio seconds per measured second: 2000 iterations in one second report 20.
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
    vlm_destroy_library(engine);
    vlm_enable_logging(true);
}

}  // namespace

BENCHMARK(bm_voice_room_block)
    ->ArgNames({"suppression", "everything"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);
