// Memory of 3D rooms, from the process's own accounts (/proc/self/statm).
//
// room_memory: a library at the given quality, then a room of regular
// participants (3D on, standing on a circle) and optionally listener-only
// ones, a few blocks played. "vsz_mb" and "rss_mb" are the process's address
// space and resident memory, "vsz_to_rss" their ratio (goal: at most 1.5 for
// 2 and 16 people at quality 5), "room_vsz_mb" and "room_rss_mb" what the
// room added to the library. Process figures hold only for a run of one
// benchmark alone (--benchmark_filter=...), as memory freed by an earlier one
// stays mapped.
//
// pair_memory: one listener's mixer with 64 talking sources, each rendered
// in 3D; "pair_kb" is the resident memory one more source costs, "pair_vsz_kb"
// its address space. Slab memory taken from the system but not yet handed
// out (it serves later joins) is not counted. With "in_place" 1 the listener
// reads each talker's block where the talker keeps it, as in a room; with 0
// every block is copied into the queue, as when a talker has no free slot.
//
// address_space_limit: in a child process limited to 4 GB of address space,
// a library at quality 5 takes two-person 3D rooms until a join fails or
// `people` have joined. "joined" counts the participants in, "failed" is 1
// when a join failed (its result code in "failure_code"), "rss_mb" and
// "vsz_mb" are the child's memory at the end.
//
// Arguments: people, listener-only people, spatial quality; or quality; or
// people.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "dsp/spatial/vellamund_block_slab.h"
#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/spatial/vellamund_mixer.h"
#include "dsp/spatial/vellamund_shared_block.h"
#include "spatial_bench_support.h"
#include "vellamund.h"

namespace {

constexpr int frames = 480;

struct process_memory {
    double vsz_mb = 0.0;
    double rss_mb = 0.0;
};

process_memory read_process_memory() {
    process_memory m;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return m;
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2) {
        const double page_mb = double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
        m.vsz_mb = double(size) * page_mb;
        m.rss_mb = double(resident) * page_mb;
    }
    std::fclose(f);
    return m;
}

void room_memory(benchmark::State& state) {
    const int people = static_cast<int>(state.range(0));
    const int listeners_only = static_cast<int>(state.range(1));
    const int quality = static_cast<int>(state.range(2));
    vlm_enable_logging(false);
    for (auto _ : state) {
        vlm_error_code code = VLM_ERROR_NONE;
        vlm_handle engine = vlm_initialize_library(nullptr, nullptr, {48000, frames, 2, false, quality}, &code);
        if (engine == nullptr) {
            state.SkipWithError("engine start-up failed");
            break;
        }
        const process_memory library = read_process_memory();
        vlm_create_room(engine, 0);
        const int total = people + listeners_only;
        for (int k = 0; k < total; ++k) {
            const int id = k + 1;
            const vlm_participant_type type = k < people ? VLM_PARTICIPANT_REGULAR : VLM_PARTICIPANT_LISTENER_ONLY;
            vlm_add_participant(engine, 0, id, "p", {48000, 1, type});
            const double angle = 2.0 * 3.14159265358979 * k / total;
            vlm_set_participant_position(engine, 0, id,
                                         {static_cast<int>(150 * std::sin(angle)), 0,
                                          static_cast<int>(150 * std::cos(angle))},
                                         {0, 0});
        }
        vlm_set_all_participants_state(engine, 0, VLM_CONTROL_MIXING_3D_ENABLE, 1);
        std::vector<float> block(frames), rendered(2 * frames);
        for (int i = 0; i < frames; ++i) block[size_t(i)] = 0.1f * std::sin(0.05f * float(i));
        for (int b = 0; b < 4; ++b) {
            for (int id = 1; id <= people; ++id) vlm_input_audio_float(engine, 0, id, block.data(), frames);
            for (int id = 1; id <= total; ++id) vlm_output_audio_float(engine, 0, id, rendered.data());
        }
        const process_memory room = read_process_memory();
        state.counters["vsz_mb"] = room.vsz_mb;
        state.counters["rss_mb"] = room.rss_mb;
        state.counters["vsz_to_rss"] = room.rss_mb > 0.0 ? room.vsz_mb / room.rss_mb : 0.0;
        state.counters["room_vsz_mb"] = room.vsz_mb - library.vsz_mb;
        state.counters["room_rss_mb"] = room.rss_mb - library.rss_mb;
        vlm_destroy_library(engine);
    }
    vlm_enable_logging(true);
}

BENCHMARK(room_memory)
    ->ArgNames({"people", "listeners_only", "quality"})
    ->Args({2, 0, 5})
    ->Args({16, 0, 5})
    ->Args({32, 0, 3})
    ->Args({32, 0, 5})
    ->Args({4, 60, 5})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Slab memory taken from the system and not handed out, in MB.
double unused_slab_mb() {
    return (double(vellamund_block_slab::mapped_bytes()) - double(vellamund_block_slab::bytes_in_use())) /
           (1024.0 * 1024.0);
}

void pair_memory(benchmark::State& state) {
    const int quality = static_cast<int>(state.range(0));
    const bool in_place = state.range(1) != 0;
    const vellamund_hrtf_spectra* spectra = spatial_bench::spectra_for(frames, quality);
    constexpr int sources = 64;
    for (auto _ : state) {
        vellamund_listener_controls listener;
        listener.set_control(VLM_CONTROL_MIXING_3D_ENABLE, 1);
        std::vector<float> block(frames, 0.01f), out(2 * frames);
        // The listener's own parts first, so that only the sources' are counted.
        auto mixer = std::make_unique<vellamund_mixer>(&listener, spectra, frames);
        // The talkers' blocks, kept by the talkers (not counted per pair).
        std::vector<std::unique_ptr<vellamund_shared_block>> talkers;
        for (int k = 0; k <= sources; ++k) talkers.push_back(std::make_unique<vellamund_shared_block>(frames));
        auto push_all = [&] {
            for (int k = 0; k <= sources; ++k) {
                const vellamund_block_slot* kept = in_place ? talkers[size_t(k)]->publish(block.data()) : nullptr;
                mixer->push_block(k, block.data(), 0.5f, nullptr, kept);
            }
        };
        mixer->add_source(0, 1);
        push_all();
        mixer->render(out.data());
        const process_memory before = read_process_memory();
        const double unused_before = unused_slab_mb();
        for (int k = 1; k <= sources; ++k) {
            mixer->add_source(k, 1);
            mixer->set_source_azimuth(k, -170 + 5 * k);
            mixer->set_source_distance(k, 100 + k);
        }
        for (int b = 0; b < 3; ++b) {
            push_all();
            mixer->render(out.data());
        }
        const process_memory after = read_process_memory();
        const double unused_growth = unused_slab_mb() - unused_before;
        state.counters["pair_kb"] = (after.rss_mb - before.rss_mb - unused_growth) * 1024.0 / sources;
        state.counters["pair_vsz_kb"] = (after.vsz_mb - before.vsz_mb - unused_growth) * 1024.0 / sources;
        mixer->flush_all();
        mixer.reset();
    }
}

void address_space_limit(benchmark::State& state) {
    const int people = static_cast<int>(state.range(0));
    constexpr double limit_bytes = 4.0 * 1024 * 1024 * 1024;
    struct result {
        int joined;
        int failure_code;
        double rss_mb;
        double vsz_mb;
    };
    for (auto _ : state) {
        int channel[2];
        if (pipe(channel) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = rlim_t(limit_bytes);
            setrlimit(RLIMIT_AS, &limit);
            vlm_enable_logging(false);
            result r{0, 0, 0.0, 0.0};
            vlm_error_code code = VLM_ERROR_NONE;
            vlm_handle engine = vlm_initialize_library(nullptr, nullptr, {48000, frames, 2, false, 5}, &code);
            if (engine != nullptr) {
                for (int id = 1; id <= people; ++id) {
                    const int room = (id + 1) / 2;
                    if (id % 2 == 1) vlm_create_room(engine, room);
                    const int added = vlm_add_participant(engine, room, id, "p", {48000, 1, VLM_PARTICIPANT_REGULAR});
                    if (added != VLM_ERROR_NONE) {
                        r.failure_code = added;
                        break;
                    }
                    vlm_set_participant_state(engine, room, id, VLM_CONTROL_MIXING_3D_ENABLE, 1);
                    ++r.joined;
                }
            } else {
                r.failure_code = code;
            }
            const process_memory m = read_process_memory();
            r.rss_mb = m.rss_mb;
            r.vsz_mb = m.vsz_mb;
            if (write(channel[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(1);
            _exit(0);
        }
        close(channel[1]);
        result r{0, 0, 0.0, 0.0};
        const bool read_all = child > 0 && read(channel[0], &r, sizeof r) == ssize_t(sizeof r);
        close(channel[0]);
        if (child > 0) waitpid(child, nullptr, 0);
        if (!read_all) {
            state.SkipWithError("the limited process gave no result");
            break;
        }
        state.counters["joined"] = r.joined;
        state.counters["failed"] = r.failure_code != 0 ? 1 : 0;
        state.counters["failure_code"] = r.failure_code;
        state.counters["rss_mb"] = r.rss_mb;
        state.counters["vsz_mb"] = r.vsz_mb;
    }
}

BENCHMARK(address_space_limit)->ArgName("people")->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(pair_memory)
    ->ArgNames({"quality", "in_place"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
