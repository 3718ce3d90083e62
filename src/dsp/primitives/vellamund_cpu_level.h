// The instruction-set level every signal kernel runs at, and the tables that
// hold each kernel once per level.
//
// The processor is examined once; the level in force starts at the highest
// it runs. The environment variable VLM_CPU_LEVEL (baseline, avx2 or avx512)
// lowers that ceiling for a user chasing a fault; it never raises it, and an
// unknown value is ignored. Tests lower the level at run time with
// vellamund_set_cpu_level so that every variant runs on one machine.
//
// Levels: baseline x86-64 (SSE2), AVX2 with FMA (x86-64-v3), AVX-512
// (x86-64-v4). A build without per-level kernels (not x86-64, or a compiler
// that does not take the -march levels) has the baseline only.
//
// How to convert a kernel
// -----------------------
// 1. Move the pure kernels (functions over pointers and scalars: no locks,
//    no allocation, no state beyond their arguments) into a file
//    `<family>_kernels.cpp`. The build compiles each such file once per level
//    with that level's -march and VLM_KERNEL_NAMESPACE set to
//    vlm_kernels_baseline, vlm_kernels_avx2 or vlm_kernels_avx512, and
//    leaves it out of the thread checker. Everything else stays in the
//    family's ordinary files.
// 2. In `<family>_kernels.h` declare a struct of function pointers, one per
//    kernel, and name its table: VLM_DECLARE_KERNELS(type, name).
// 3. In `<family>_kernels.cpp` write the kernels and their helpers inside
//    `namespace VLM_KERNEL_NAMESPACE { ... }` and end it with the table:
//    `extern const type name = {kernel_a, kernel_b};`. Code meant for one
//    level only may test __AVX512F__ or __AVX2__.
// 4. Call through VLM_KERNELS(name).kernel_a(...): the table of the level in
//    force, one relaxed atomic load per call. VLM_KERNELS_AT(level, name)
//    names one level's table (tests compare them).
//
// A level's -march lets the compiler fuse a multiply and an add (C++ allows
// it), so variants agree to rounding. Where they must agree bit for bit (the
// plain mix sum, the limiter), mark the kernel
// __attribute__((optimize("fp-contract=off"))), keep the order of every sum
// the same at every width, and have its test assert equality across levels.
//
// Keep inline functions and templates of other headers out of a kernel file
// unless they are always inlined (intrinsics, builtins): an out-of-line copy
// compiled for AVX-512 could be the one the linker keeps for every caller.
// The build checks that the AVX2 and AVX-512 objects define nothing outside
// their namespace. Vectors cross no kernel's interface: pointers and scalars
// only, as the calling conventions of the levels differ.
#pragma once

#include <atomic>

enum class vellamund_cpu_level : int { baseline = 0, avx2 = 1, avx512 = 2 };

constexpr int vellamund_cpu_level_count = 3;

// The level the processor runs, as far as this build has kernels for it.
vellamund_cpu_level vellamund_detected_cpu_level();
// The detected level, lowered by VLM_CPU_LEVEL when it is set.
vellamund_cpu_level vellamund_highest_cpu_level();
// detected, lowered to the level a VLM_CPU_LEVEL setting names (null: unset).
vellamund_cpu_level vellamund_cap_cpu_level(vellamund_cpu_level detected, const char* setting);
// Sets the level kernels use from their next call, at most the highest;
// returns the level now in force. Objects that choose a plan by level at
// construction (the resampler) keep the plan they chose.
vellamund_cpu_level vellamund_set_cpu_level(vellamund_cpu_level level);

// "baseline", "avx2" or "avx512".
const char* vellamund_cpu_level_name(vellamund_cpu_level level);
// Reads one of those names; false (and *level untouched) for anything else.
bool vellamund_parse_cpu_level(const char* text, vellamund_cpu_level* level);

namespace vellamund_cpu_level_detail {
// -1 until the first read, which sets the highest level.
extern std::atomic<int> current;
int first_read();
}  // namespace vellamund_cpu_level_detail

// The level in force. Lock-free and allocation-free: safe on the audio path.
inline vellamund_cpu_level vellamund_current_cpu_level() {
    const int level = vellamund_cpu_level_detail::current.load(std::memory_order_relaxed);
    return static_cast<vellamund_cpu_level>(level >= 0 ? level : vellamund_cpu_level_detail::first_read());
}

#ifndef VLM_KERNEL_NAMESPACE
#define VLM_KERNEL_NAMESPACE vlm_kernels_baseline
#endif

#if VLM_CPU_LEVEL_VARIANTS
#define VLM_DECLARE_KERNELS(type, name) \
    namespace vlm_kernels_baseline {    \
    extern const type name;             \
    }                                   \
    namespace vlm_kernels_avx2 {        \
    extern const type name;             \
    }                                   \
    namespace vlm_kernels_avx512 {      \
    extern const type name;             \
    }
#define VLM_KERNELS_AT(level, name) \
    (*vellamund_pick_kernels(level, &vlm_kernels_baseline::name, &vlm_kernels_avx2::name, &vlm_kernels_avx512::name))
#else
#define VLM_DECLARE_KERNELS(type, name) \
    namespace vlm_kernels_baseline {    \
    extern const type name;             \
    }
#define VLM_KERNELS_AT(level, name) (static_cast<void>(level), vlm_kernels_baseline::name)
#endif
#define VLM_KERNELS(name) VLM_KERNELS_AT(vellamund_current_cpu_level(), name)

template <typename Table>
inline const Table* vellamund_pick_kernels(vellamund_cpu_level level, const Table* baseline, const Table* avx2,
                                           const Table* avx512) {
    switch (level) {
        case vellamund_cpu_level::avx512:
            return avx512;
        case vellamund_cpu_level::avx2:
            return avx2;
        default:
            return baseline;
    }
}
