// A room of M talkers and L listeners on one core: every iteration is one
// 10 ms block (N = 480 at 48 kHz) in which every talker feeds a block and
// every listener renders one. The counter "realtime" is the real-time factor
// per core: seconds of audio processed per second of CPU time of the one
// benchmark thread.
//
// The run also measures what this core can do at best for the same block
// and reports it as "bound_realtime", with "to_bound" the measured time over
// that bound (1 is perfect). Plain mixing (3D off) has two bounds, both
// measured in the same run:
// - the sum bound ("bound_realtime", "to_bound"): every talker's block read
//   once for each listener that hears it, summed in registers, and each
//   listener's output written once; the stricter of the two.
// - the copy bound ("copy_bound_realtime", "to_copy_bound"): every
//   talker-listener pair's block copied once into a destination of its own,
//   and each listener's stereo output written once; what a mixer that keeps
//   a copy of each queued block costs at best (goal for 32 talkers and 32
//   listeners: to_copy_bound at most 2).
// - "limiter_share": the time the listeners' limiters take on the mix they
//   hear (measured apart, in the same run) over the block's time.
// With 3D on, the bound adds the transforms (timed
// with the renderer's own FFT object) to the larger of two times: streaming
// every pair's filters once as the renderer stores them (the compact format:
// the bytes actually streamed, at the read bandwidth measured on a buffer of
// the same size) and their multiply-adds (at the fused multiply-add rate
// measured in registers). Nobody moves here, so every pair is counted as the
// renderer then convolves it: with one frame. Goals for 16 people, 3D, quality 3: realtime 30 or
// more and to_bound at most 1.5.
//
// Arguments: talkers, listeners, spatial quality, 3D mixing (0/1), and
// whether everyone is one regular participant who both talks and listens
// (talkers = listeners = room size).
#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/vellamund_dsp_settings.h"
#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_half_spectrum_fft.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"
#include "dsp/spatial/vellamund_mix_sum.h"
#include "dsp/voice/vellamund_limiter.h"
#include "vellamund.h"
#include "vlm_logger.h"

#include "../tests/engine_test_configurations.h"
#include "bench_timing.h"
#include "dsp/primitives/vellamund_simd.h"

namespace {

using bench_timing::best_seconds;
using bench_timing::read_stream;
using bench_timing::thread_seconds;

constexpr int frames = 480;
constexpr double block_seconds = 0.01;

vlm_library_configuration configuration_for(int quality) {
    return engine_test::make_configuration(48000, frames, 2, false, quality);
}

// One engine with one room of participants standing on a circle of radius
// 150 around the origin.
class room_rig {
public:
    room_rig(int talkers, int listeners, int quality, bool three_d, bool everyone_regular) {
        vlm_enable_logging(false);
        vlm_error_code code = VLM_ERROR_NONE;
        engine = vlm_initialize_library(nullptr, nullptr, configuration_for(quality), &code);
        if (engine == nullptr) return;
        vlm_create_room(engine, 0);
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
        block.resize(frames);
        rendered.resize(2 * frames);
        for (int i = 0; i < frames; ++i) block[size_t(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    }
    ~room_rig() {
        if (engine) vlm_destroy_library(engine);
        vlm_enable_logging(true);
    }
    room_rig(const room_rig&) = delete;
    room_rig& operator=(const room_rig&) = delete;

    bool ok() const { return engine != nullptr; }
    void step() {
        for (int id : talker_ids) vlm_input_audio_float(engine, 0, id, block.data(), frames);
        for (int id : listener_ids) vlm_output_audio_float(engine, 0, id, rendered.data());
        benchmark::DoNotOptimize(rendered.data());
    }
    // Talker-listener pairs that are rendered.
    int pairs() const {
        int n = 0;
        for (int t : talker_ids)
            for (int l : listener_ids) n += t != l ? 1 : 0;
        return n;
    }
    int talkers() const { return int(talker_ids.size()); }
    int listeners() const { return int(listener_ids.size()); }

private:
    vlm_handle engine = nullptr;
    std::vector<int> talker_ids, listener_ids;
    std::vector<float> block, rendered;
};

// Sixteen lanes, as in the convolution kernel.
using lanes = vlm_f32x16;

// rounds x 12 x 16 fused multiply-adds, independent enough to fill every
// pipe.
VLM_CLONES_AVX512 __attribute__((optimize("fp-contract=fast"), noinline)) float multiply_adds(int rounds, float x) {
    lanes a[12];
    for (int k = 0; k < 12; ++k) a[k] = lanes{} + float(k) * 1e-3f;
    const lanes m = lanes{} + x, c = lanes{} + 1e-7f;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 12; ++k) a[k] = a[k] * m + c;
        __asm__ volatile("" : "+m"(a));
    }
    lanes s{};
    for (int k = 0; k < 12; ++k) s += a[k];
    return s[0];
}

// Seconds per block at best for a 3D room of this many pairs, talkers and
// listeners, measured now on this core.
double room_bound(int quality, int pairs, int talkers, int listeners) {
    const auto settings = vellamund_dsp_settings::from_configuration(configuration_for(quality));
    const auto* spectra = vellamund_acquire_hrtf_spectra(frames, settings.fft_size, settings.padded_length);
    const int fft_size = spectra->fft_size;
    const int partitions = spectra->partition_count;
    vellamund_release_hrtf_spectra(spectra);

    // The filter bytes the renderer streams: its compact filters, counted in
    // floats for the stream.
    const size_t filter_floats = size_t(pairs) * size_t(partitions) * size_t(dsp_compact_partition_bytes(fft_size)) / 4;
    float* stream = dsp_malloc_float(int(filter_floats));
    for (size_t i = 0; i < filter_floats; ++i) stream[i] = float(i % 7);
    read_stream(stream, filter_floats);
    const double stream_time = best_seconds(5, [&] { benchmark::DoNotOptimize(read_stream(stream, filter_floats)); });
    dsp_free(stream);

    // The rooms here hold still, so every pair is convolved with one frame:
    // per bin, frame A times the left and right ear, two complex products.
    const double fmas = double(pairs) * partitions * (fft_size / 2) * 8.0;
    const int rounds = 200000;
    const double fma_rate =
        rounds * 12.0 * 16.0 / best_seconds(5, [&] { benchmark::DoNotOptimize(multiply_adds(rounds, 0.999f)); });
    const double arithmetic_time = fmas / fma_rate;

    vellamund_half_spectrum_fft fft(fft_size);
    float* time = dsp_malloc_float(fft_size);
    float* spectrum = dsp_malloc_float(fft_size);
    float* acc = dsp_malloc_float(fft_size);
    dsp_zero(time, fft_size);
    dsp_zero(spectrum, fft_size);
    dsp_zero(acc, fft_size);
    const int calls = 200;
    const double forward = best_seconds(5,
                                        [&] {
                                            for (int k = 0; k < calls; ++k) fft.forward_padded(time, spectrum);
                                        }) /
                           calls;
    const double inverse = best_seconds(5,
                                        [&] {
                                            for (int k = 0; k < calls; ++k) fft.inverse_add(spectrum, acc);
                                        }) /
                           calls;
    dsp_free(time);
    dsp_free(spectrum);
    dsp_free(acc);
    // Each talker's two frames once, each listener's two single-frame delay
    // lines (the two-frame ones are idle).
    const double transform_time = talkers * 2 * forward + listeners * 2 * inverse;
    return std::max(stream_time, arithmetic_time) + transform_time;
}

// One listener's mix at best: every talker block it hears read once, summed
// in registers, and its two output channels written once.
VLM_CLONES_AVX512 __attribute__((noinline)) void sum_to_output(const float* const* blocks, int count,
                                                               float* __restrict left, float* __restrict right, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        lanes a{}, b{};
        for (int k = 0; k < count; ++k) {
            a += *reinterpret_cast<const lanes*>(blocks[k] + i);
            b += *reinterpret_cast<const lanes*>(blocks[k] + i + 16);
        }
        a *= 0.70710677f;
        b *= 0.70710677f;
        *reinterpret_cast<lanes*>(left + i) = a;
        *reinterpret_cast<lanes*>(left + i + 16) = b;
        *reinterpret_cast<lanes*>(right + i) = a;
        *reinterpret_cast<lanes*>(right + i + 16) = b;
    }
    for (; i < n; ++i) {
        float v = 0.0f;
        for (int k = 0; k < count; ++k) v += blocks[k][i];
        left[i] = right[i] = v * 0.70710677f;
    }
}

// Each listener's talkers (a regular participant does not hear itself).
std::vector<std::vector<const float*>> heard_blocks(const float* source, int talkers, int listeners,
                                                    bool everyone_regular) {
    std::vector<std::vector<const float*>> heard{size_t(listeners)};
    for (int l = 0; l < listeners; ++l)
        for (int t = 0; t < talkers; ++t)
            if (!everyone_regular || t != l) heard[size_t(l)].push_back(source + size_t(t) * frames);
    return heard;
}

// Seconds per block at best for a plain (3D off) room, the sum bound: every
// talker's block read once for each listener that hears it, and each
// listener's stereo output written once.
double plain_bound(int talkers, int listeners, bool everyone_regular) {
    float* source = dsp_malloc_float(talkers * frames);
    float* out = dsp_malloc_float(listeners * 2 * frames);
    for (int i = 0; i < talkers * frames; ++i) source[i] = float(i % 13) * 0.01f;
    dsp_zero(out, listeners * 2 * frames);
    const auto heard = heard_blocks(source, talkers, listeners, everyone_regular);
    auto block = [&] {
        for (int l = 0; l < listeners; ++l) {
            float* o = out + size_t(l) * 2 * frames;
            sum_to_output(heard[size_t(l)].data(), int(heard[size_t(l)].size()), o, o + frames, frames);
        }
        benchmark::DoNotOptimize(out);
    };
    block();
    const double best = best_seconds(20, block);
    dsp_free(source);
    dsp_free(out);
    return best;
}

// Seconds per block at best for a plain (3D off) room, the copy bound: every
// pair's block copied once into a destination of its own, and each
// listener's stereo output written once.
double plain_copy_bound(int talkers, int listeners, bool everyone_regular) {
    float* source = dsp_malloc_float(talkers * frames);
    for (int i = 0; i < talkers * frames; ++i) source[i] = float(i % 13) * 0.01f;
    const auto heard = heard_blocks(source, talkers, listeners, everyone_regular);
    size_t pairs = 0;
    for (const auto& h : heard) pairs += h.size();
    float* copies = dsp_malloc_float(int(std::max<size_t>(pairs, 1) * frames));
    float* out = dsp_malloc_float(listeners * 2 * frames);
    dsp_zero(copies, int(std::max<size_t>(pairs, 1) * frames));
    dsp_zero(out, listeners * 2 * frames);
    auto block = [&] {
        float* to = copies;
        for (int l = 0; l < listeners; ++l) {
            for (const float* b : heard[size_t(l)]) {
                dsp_copy(b, to, frames);
                to += frames;
            }
            dsp_zero(out + size_t(l) * 2 * frames, 2 * frames);
        }
        benchmark::DoNotOptimize(copies);
        benchmark::DoNotOptimize(out);
    };
    block();
    const double best = best_seconds(20, block);
    dsp_free(source);
    dsp_free(copies);
    dsp_free(out);
    return best;
}

// Seconds per block that the listeners' limiters take in a plain room, on
// average: one limiter per listener, as the engine builds it, on the plain
// sum of the talkers' blocks that listener hears (every talker feeds the
// same sine, so with a few talkers the mix is over the threshold all the
// time).
double plain_limiter_seconds(int talkers, int listeners, bool everyone_regular) {
    const int heard = everyone_regular ? talkers - 1 : talkers;
    std::vector<float> block(frames), mix(2 * frames), out(2 * frames);
    for (int i = 0; i < frames; ++i) block[size_t(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    std::vector<dsp_mix_term> terms(size_t(std::max(heard, 0)), dsp_mix_term{block.data(), nullptr, 1.0f});
    dsp_sum_blocks_to_mix(terms.data(), int(terms.size()), mix.data(), mix.data() + frames, frames);
    std::vector<std::unique_ptr<vellamund_limiter>> limiters;
    for (int l = 0; l < listeners; ++l) {
        limiters.push_back(std::make_unique<vellamund_limiter>(-0.2f, 0.2f, 48000, 2, frames));
        limiters.back()->set_channels(2);
    }
    auto block_of_limiters = [&] {
        for (auto& limiter : limiters) limiter->process(mix.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    };
    for (int b = 0; b < 20; ++b) block_of_limiters();
    constexpr int blocks = 200;
    const double t0 = thread_seconds();
    for (int b = 0; b < blocks; ++b) block_of_limiters();
    return (thread_seconds() - t0) / blocks;
}

void room_block(benchmark::State& state) {
    const int quality = static_cast<int>(state.range(2));
    const bool three_d = state.range(3) != 0;
    room_rig room(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), quality, three_d,
                  state.range(4) != 0);
    if (!room.ok()) {
        state.SkipWithError("engine start-up failed");
        return;
    }
    const double t0 = thread_seconds();
    for (auto _ : state) room.step();
    const double per_block = (thread_seconds() - t0) / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block_seconds, benchmark::Counter::kIsRate);
    const double bound = three_d ? room_bound(quality, room.pairs(), room.talkers(), room.listeners())
                                 : plain_bound(room.talkers(), room.listeners(), state.range(4) != 0);
    state.counters["bound_realtime"] = block_seconds / bound;
    state.counters["to_bound"] = per_block / bound;
    if (!three_d) {
        const double copy_bound = plain_copy_bound(room.talkers(), room.listeners(), state.range(4) != 0);
        state.counters["copy_bound_realtime"] = block_seconds / copy_bound;
        state.counters["to_copy_bound"] = per_block / copy_bound;
        // The goal: at most 0.15 of a 32 x 32 block with the mix over the
        // threshold.
        state.counters["limiter_share"] =
            plain_limiter_seconds(room.talkers(), room.listeners(), state.range(4) != 0) / per_block;
    }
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
            b->Args({32, 32, quality, three_d, 1});
        }
    }
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(room_block)->Apply(room_sizes);

// Growth of the cost from 16 to 32 people who all talk and listen (3D,
// quality 3): both rooms run in turns in the same run, and "exponent" is e in
// time(32) / time(16) = 2^e. Pairs alone grow as 2^2.05 (992 / 240).
void room_growth(benchmark::State& state) {
    room_rig small(16, 16, 3, true, true), large(32, 32, 3, true, true);
    if (!small.ok() || !large.ok()) {
        state.SkipWithError("engine start-up failed");
        return;
    }
    constexpr int blocks = 10;
    double small_time = 0.0, large_time = 0.0;
    for (auto _ : state) {
        double t0 = thread_seconds();
        for (int b = 0; b < blocks; ++b) small.step();
        small_time += thread_seconds() - t0;
        t0 = thread_seconds();
        for (int b = 0; b < blocks; ++b) large.step();
        large_time += thread_seconds() - t0;
    }
    if (small_time > 0.0 && large_time > 0.0) state.counters["exponent"] = std::log2(large_time / small_time);
    // Milliseconds per block of each room, to tell which one moved.
    const double room_blocks = double(std::max<int64_t>(state.iterations(), 1)) * blocks;
    state.counters["ms_16"] = 1e3 * small_time / room_blocks;
    state.counters["ms_32"] = 1e3 * large_time / room_blocks;
}
BENCHMARK(room_growth)->Unit(benchmark::kMillisecond);

// The same growth measured from separate runs: the 16-person room alone for
// all its blocks, then the 32-person room alone (each with its filters to
// itself, as in use), and the bound's own growth measured beside them.
// "exponent" is e in time(32) / time(16) = 2^e, "bound_exponent" the same
// for the bound, "over_bound_exponent" their difference (goal: at most 0.1).
void room_growth_separate(benchmark::State& state) {
    constexpr int blocks = 200;
    auto run = [](int people) {
        room_rig room(people, people, 3, true, true);
        if (!room.ok()) return -1.0;
        for (int b = 0; b < 20; ++b) room.step();  // filters built, queues settled
        const double t0 = thread_seconds();
        for (int b = 0; b < blocks; ++b) room.step();
        return (thread_seconds() - t0) / blocks;
    };
    double small_time = 0.0, large_time = 0.0;
    for (auto _ : state) {
        const double small = run(16), large = run(32);
        if (small < 0.0 || large < 0.0) {
            state.SkipWithError("engine start-up failed");
            return;
        }
        small_time += small;
        large_time += large;
    }
    const double small_bound = room_bound(3, 16 * 15, 16, 16), large_bound = room_bound(3, 32 * 31, 32, 32);
    const double rounds = double(std::max<int64_t>(state.iterations(), 1));
    const double exponent = std::log2(large_time / small_time);
    const double bound_exponent = std::log2(large_bound / small_bound);
    state.counters["exponent"] = exponent;
    state.counters["bound_exponent"] = bound_exponent;
    state.counters["over_bound_exponent"] = exponent - bound_exponent;
    state.counters["ms_16"] = 1e3 * small_time / rounds;
    state.counters["ms_32"] = 1e3 * large_time / rounds;
    state.counters["to_bound_16"] = small_time / rounds / small_bound;
    state.counters["to_bound_32"] = large_time / rounds / large_bound;
}
BENCHMARK(room_growth_separate)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
