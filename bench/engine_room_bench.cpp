// A room of M talkers and L listeners on one core: every iteration is one
// 10 ms block (N = 480 at 48 kHz) in which every talker feeds a block and
// every listener renders one. The counter "realtime" is the real-time factor:
// seconds of audio processed per second of computing.
//
// Arguments: talkers, listeners, spatial quality, 3D mixing (0/1), and
// whether everyone is one regular participant who both talks and listens
// (talkers = listeners = room size).
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "vellamund.h"
#include "vlm_logger.h"

namespace {

constexpr int frames = 480;
constexpr double block_seconds = 0.01;

void room_block(benchmark::State& state) {
    const int talkers = static_cast<int>(state.range(0));
    const int listeners = static_cast<int>(state.range(1));
    const int quality = static_cast<int>(state.range(2));
    const bool three_d = state.range(3) != 0;
    const bool everyone_regular = state.range(4) != 0;

    vlm_library_configuration configuration{};
    configuration.output_sampling_rate = 48000;
    configuration.output_number_frames = frames;
    configuration.output_number_channels = 2;
    configuration.interleaved = false;
    configuration.spatial_quality = quality;
    vlm_enable_logging(false);
    vlm_error_code code = VLM_ERROR_NONE;
    vlm_handle engine = vlm_initialize_library(nullptr, nullptr, configuration, &code);
    if (engine == nullptr) {
        state.SkipWithError("engine start-up failed");
        vlm_enable_logging(true);
        return;
    }
    vlm_create_room(engine, 0);

    // Participants stand on a circle of radius 150 around the origin.
    std::vector<int> talker_ids, listener_ids;
    const int people = everyone_regular ? talkers : talkers + listeners;
    for (int i = 0; i < people; ++i) {
        const int id = i + 1;
        vlm_participant_type type = VLM_PARTICIPANT_REGULAR;
        if (!everyone_regular) type = i < talkers ? VLM_PARTICIPANT_SOURCE_ONLY : VLM_PARTICIPANT_LISTENER_ONLY;
        vlm_add_participant(engine, 0, id, "p", vlm_participant_configuration{48000, 1, type});
        const double angle = 2.0 * 3.14159265358979 * i / people;
        vlm_set_participant_position(engine, 0, id,
                                     vlm_position{static_cast<int>(150 * std::sin(angle)), 0,
                                                  static_cast<int>(150 * std::cos(angle))},
                                     vlm_heading{0, 0});
        if (type != VLM_PARTICIPANT_LISTENER_ONLY) talker_ids.push_back(id);
        if (type != VLM_PARTICIPANT_SOURCE_ONLY) listener_ids.push_back(id);
    }
    vlm_set_all_participants_state(engine, 0, VLM_CONTROL_MIXING_3D_ENABLE, three_d ? 1 : 0);

    std::vector<float> block(frames), rendered(2 * frames);
    for (int i = 0; i < frames; ++i) block[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    for (auto _ : state) {
        for (int id : talker_ids) vlm_input_audio_float(engine, 0, id, block.data(), frames);
        for (int id : listener_ids) vlm_output_audio_float(engine, 0, id, rendered.data());
        benchmark::DoNotOptimize(rendered.data());
    }
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block_seconds, benchmark::Counter::kIsRate);

    vlm_destroy_library(engine);
    vlm_enable_logging(true);
}

void room_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"talkers", "listeners", "quality", "3d", "regular"});
    for (int quality : {3, 5}) {
        for (int three_d : {0, 1}) {
            b->Args({1, 1, quality, three_d, 0});
            b->Args({4, 4, quality, three_d, 0});
            b->Args({8, 32, quality, three_d, 0});
            b->Args({32, 8, quality, three_d, 0});
            b->Args({32, 32, quality, three_d, 0});
            // The conference of the goal: 16 people who all talk and listen.
            b->Args({16, 16, quality, three_d, 1});
        }
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(room_block)->Apply(room_sizes);

}  // namespace
