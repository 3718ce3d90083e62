// Joins and leaves while a room's audio runs: a second thread feeds every
// talker a block and renders every listener, back to back, for as long as
// the benchmark runs; each iteration adds one regular participant to the
// room and removes it again. A join must not hold up the audio calls, so
// the figures that matter are "longest_call_in_join_ms", the slowest input
// or output call that overlapped an add call, and "mean_call_in_join_ms",
// beside "longest_audio_call_ms" (any call, also outside joins: on a busy
// machine this includes the scheduler's stalls), the 99th percentiles of
// calls in and outside joins, "join_ms", the mean time of one add call, and
// "longest_join_ms".
//
// Arguments: people already in the room (all regular, 3D on), spatial
// quality.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "vellamund.h"

namespace {

constexpr int frames = 480;
using clock_type = std::chrono::steady_clock;

double elapsed_ms(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Page faults of this process so far (each thread's own would do as well:
// a join runs on the caller's thread).
long page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

void room_join_while_talking(benchmark::State& state) {
    const int people = static_cast<int>(state.range(0));
    const int quality = static_cast<int>(state.range(1));
    vlm_enable_logging(false);
    vlm_error_code code = VLM_ERROR_NONE;
    vlm_handle engine = vlm_initialize_library(nullptr, nullptr, {48000, frames, 2, false, quality}, &code);
    if (engine == nullptr) {
        state.SkipWithError("engine start-up failed");
        vlm_enable_logging(true);
        return;
    }
    vlm_create_room(engine, 0);
    for (int id = 1; id <= people; ++id) {
        vlm_add_participant(engine, 0, id, "p", {48000, 1, VLM_PARTICIPANT_REGULAR});
        const double angle = 2.0 * 3.14159265358979 * id / people;
        vlm_set_participant_position(engine, 0, id,
                                     {static_cast<int>(150 * std::sin(angle)), 0,
                                      static_cast<int>(150 * std::cos(angle))},
                                     {0, 0});
    }
    vlm_set_all_participants_state(engine, 0, VLM_CONTROL_MIXING_3D_ENABLE, 1);
    vlm_set_all_participants_state(engine, 0, VLM_CONTROL_ANC_ENABLE, 1);

    std::atomic<bool> measuring{false};
    std::atomic<bool> running{true};
    std::atomic<bool> joining{false};
    std::atomic<long long> longest_call_ns{0};
    std::atomic<long long> longest_in_join_ns{0};
    std::atomic<long long> in_join_total_ns{0};
    std::atomic<long long> in_join_calls{0};
    // Durations of the calls that overlapped a join and of the others, for
    // percentiles that the scheduler's rare stalls on a busy machine do not
    // dominate. Written by the audio thread only, read after it stopped.
    std::vector<float> in_join_ms, outside_join_ms;
    in_join_ms.reserve(1 << 20);
    outside_join_ms.reserve(1 << 22);
    std::thread audio([&] {
        std::vector<float> block(frames), rendered(2 * frames);
        for (int i = 0; i < frames; ++i) block[static_cast<size_t>(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i));
        auto timed = [&](auto call) {
            const bool joining_before = joining.load();
            const auto start = clock_type::now();
            call();
            const long long ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start).count();
            if (!measuring.load(std::memory_order_relaxed)) return;
            if (ns > longest_call_ns.load(std::memory_order_relaxed))
                longest_call_ns.store(ns, std::memory_order_relaxed);
            if (joining_before || joining.load()) {
                if (ns > longest_in_join_ns.load(std::memory_order_relaxed))
                    longest_in_join_ns.store(ns, std::memory_order_relaxed);
                in_join_total_ns.fetch_add(ns, std::memory_order_relaxed);
                in_join_calls.fetch_add(1, std::memory_order_relaxed);
                if (in_join_ms.size() < in_join_ms.capacity()) in_join_ms.push_back(static_cast<float>(ns) / 1e6f);
            } else if (outside_join_ms.size() < outside_join_ms.capacity()) {
                outside_join_ms.push_back(static_cast<float>(ns) / 1e6f);
            }
        };
        while (running.load(std::memory_order_relaxed)) {
            for (int id = 1; id <= people; ++id)
                timed([&] { vlm_input_audio_float(engine, 0, id, block.data(), frames); });
            for (int id = 1; id <= people; ++id) timed([&] { vlm_output_audio_float(engine, 0, id, rendered.data()); });
        }
    });

    const int newcomer = people + 1;
    double join_total = 0.0, join_longest = 0.0;
    measuring = true;
    for (auto _ : state) {
        joining = true;
        const auto start = clock_type::now();
        vlm_add_participant(engine, 0, newcomer, "n", {48000, 1, VLM_PARTICIPANT_REGULAR});
        const double join = elapsed_ms(start);
        joining = false;
        join_total += join;
        join_longest = std::max(join_longest, join);
        vlm_remove_participant(engine, 0, newcomer);
    }
    measuring = false;
    running = false;
    audio.join();

    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["join_ms"] = join_total / iterations;
    state.counters["longest_join_ms"] = join_longest;
    state.counters["longest_audio_call_ms"] = static_cast<double>(longest_call_ns.load()) / 1e6;
    state.counters["longest_call_in_join_ms"] = static_cast<double>(longest_in_join_ns.load()) / 1e6;
    state.counters["mean_call_in_join_ms"] =
        static_cast<double>(in_join_total_ns.load()) / 1e6 / static_cast<double>(std::max(in_join_calls.load(), 1LL));
    auto percentile = [](std::vector<float>& v, double p) {
        if (v.empty()) return 0.0;
        const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
        std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
        return static_cast<double>(v[k]);
    };
    state.counters["p99_call_in_join_ms"] = percentile(in_join_ms, 0.99);
    state.counters["p99_call_outside_join_ms"] = percentile(outside_join_ms, 0.99);
    vlm_destroy_library(engine);
    vlm_enable_logging(true);
}

}  // namespace

BENCHMARK(room_join_while_talking)
    ->ArgNames({"people", "quality"})
    ->Args({4, 1})
    ->Args({4, 5})
    ->Args({16, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace {

// Joins one after another into a 3D room that grows from empty to `people`,
// without audio: "last_join_ms" is the time of the last add call (the
// people-th join, against everyone already there), "room_join_ms" the time
// of all of them. Each iteration builds the room afresh in a new library.
// "last_join_faults" and "room_join_faults" count the page faults in the
// same calls: on a virtual machine, taking fresh memory costs most of a
// join, and the count does not depend on the machine's load as times do.
// Pages taken ahead in one call (madvise) count as well, one per page, a
// huge page once; the 4 KB pages that a write faults in one by one are the
// costly ones (about 0.1-0.3 GB/s here, against 2-3 GB/s taken ahead and
// more in huge pages).
//
// Arguments: people, spatial quality.
void room_join_growth(benchmark::State& state) {
    const int people = static_cast<int>(state.range(0));
    const int quality = static_cast<int>(state.range(1));
    vlm_enable_logging(false);
    double last_total = 0.0, room_total = 0.0;
    double last_faults = 0.0, room_faults = 0.0;
    for (auto _ : state) {
        vlm_error_code code = VLM_ERROR_NONE;
        vlm_handle engine = vlm_initialize_library(nullptr, nullptr, {48000, frames, 2, false, quality}, &code);
        if (engine == nullptr) {
            state.SkipWithError("engine start-up failed");
            break;
        }
        vlm_create_room(engine, 0);
        double room = 0.0, last = 0.0;
        long faults_in_room = 0, faults_in_last = 0;
        for (int id = 1; id <= people; ++id) {
            const long faults_before = page_faults();
            const auto start = clock_type::now();
            vlm_add_participant(engine, 0, id, "p", {48000, 1, VLM_PARTICIPANT_REGULAR});
            last = elapsed_ms(start);
            faults_in_last = page_faults() - faults_before;
            faults_in_room += faults_in_last;
            room += last;
            const double angle = 2.0 * 3.14159265358979 * id / people;
            vlm_set_participant_position(engine, 0, id,
                                         {static_cast<int>(150 * std::sin(angle)), 0,
                                          static_cast<int>(150 * std::cos(angle))},
                                         {0, 0});
        }
        last_total += last;
        room_total += room;
        last_faults += double(faults_in_last);
        room_faults += double(faults_in_room);
        state.PauseTiming();
        vlm_destroy_library(engine);
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["last_join_ms"] = last_total / iterations;
    state.counters["room_join_ms"] = room_total / iterations;
    state.counters["last_join_faults"] = last_faults / iterations;
    state.counters["room_join_faults"] = room_faults / iterations;
    vlm_enable_logging(true);
}

}  // namespace

BENCHMARK(room_join_growth)
    ->ArgNames({"people", "quality"})
    ->Args({16, 3})
    ->Args({32, 3})
    ->Args({64, 3})
    ->Args({128, 3})
    ->Args({128, 5})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
