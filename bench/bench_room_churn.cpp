// Memory kept by joins and leaves: listeners stay in a room while guests
// come, talk a block and go, again and again. Whatever a join leaves behind
// in the listeners (or anywhere else) shows in "bytes_per_join_per_listener",
// the growth of the heaps and the slabs in use from the first to the last
// measured join divided by joins and listeners (goal: under 1 KiB; the joins of a long
// call server must not add up). The time per iteration is one join, one
// block through every listener and one leave.
//
// Arguments: listeners, block length.
#include <malloc.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "dsp/primitives/vellamund_chunk_heap.h"
#include "dsp/spatial/vellamund_block_slab.h"
#include "vellamund.h"

namespace {

void room_churn(benchmark::State& state) {
    const int listeners = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    vlm_enable_logging(false);
    vlm_error_code code = VLM_ERROR_NONE;
    vlm_handle engine = vlm_initialize_library(nullptr, nullptr, {48000, frames, 2, false, 1}, &code);
    if (engine == nullptr) {
        state.SkipWithError("engine start-up failed");
        vlm_enable_logging(true);
        return;
    }
    vlm_create_room(engine, 0);
    for (int l = 0; l < listeners; ++l) {
        vlm_add_participant(engine, 0, 100 + l, "listener", {48000, 2, VLM_PARTICIPANT_LISTENER_ONLY});
        // Half of them binaural: both kinds of queue reading.
        vlm_set_participant_state(engine, 0, 100 + l, VLM_CONTROL_MIXING_3D_ENABLE, l % 2);
    }
    std::vector<float> block(static_cast<size_t>(frames), 0.1f), heard(2 * static_cast<size_t>(frames));
    auto churn = [&] {
        vlm_add_participant(engine, 0, 1, "guest", {48000, 1, VLM_PARTICIPANT_SOURCE_ONLY});
        vlm_input_audio_float(engine, 0, 1, block.data(), frames);
        for (int l = 0; l < listeners; ++l) vlm_output_audio_float(engine, 0, 100 + l, heard.data());
        vlm_remove_participant(engine, 0, 1);
    };
    // The first joins size the listeners' lists and the allocator's pools.
    for (int k = 0; k < 20; ++k) churn();
    auto in_use = [] {
        return static_cast<long long>(mallinfo2().uordblks) +
               static_cast<long long>(vellamund_chunk_heap::bytes_in_use()) +
               static_cast<long long>(vellamund_block_slab::bytes_in_use());
    };
    const long long before = in_use();
    long long joins = 0;
    for (auto _ : state) {
        churn();
        ++joins;
    }
    const long long after = in_use();
    state.counters["bytes_per_join_per_listener"] =
        joins > 0 ? static_cast<double>(after - before) / static_cast<double>(joins) / listeners : 0.0;
    state.counters["joins"] = static_cast<double>(joins);
    vlm_destroy_library(engine);
    vlm_enable_logging(true);
}

BENCHMARK(room_churn)->Args({1, 480})->Args({4, 480})->Args({4, 1024})->Unit(benchmark::kMicrosecond);

}  // namespace
