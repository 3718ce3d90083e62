// Vector types and instruction-set selection for every signal kernel.
//
// The vector types (GCC/Clang vector extensions) make the vector code
// explicit and the order of every sum fixed; aligned(4) and may_alias let
// them load from and store to any float position of a float buffer.
//
// Loads and stores are macros, so they expand inside each instruction-set
// variant and are compiled for it. As functions, a vector passed or returned
// by value would cross between a baseline helper and an AVX2 kernel, whose
// calling conventions differ (memory against ymm registers): unless the
// helper was inlined (it is not at -O0) the kernel read through a bad
// pointer. Helpers shared by the variants take pointers and scalars only.
#ifndef VELLAMUND_SIMD_H
#define VELLAMUND_SIMD_H

// Four lanes: one register of the baseline instruction set (SSE2).
typedef float vlm_f32x4 __attribute__((vector_size(16), aligned(4), may_alias));
typedef int vlm_i32x4 __attribute__((vector_size(16), aligned(4), may_alias));
// Eight lanes: one AVX register, two SSE ones.
typedef float vlm_f32x8 __attribute__((vector_size(32), aligned(4), may_alias));
typedef int vlm_i32x8 __attribute__((vector_size(32), aligned(4), may_alias));
// Sixteen lanes: one AVX-512 register, two AVX ones, four SSE ones.
typedef float vlm_f32x16 __attribute__((vector_size(64), aligned(4), may_alias));

// The level's own width: the widest vector one register of the instruction
// set the file is compiled for holds (sixteen lanes with AVX-512, eight with
// AVX, four with SSE2). A wider vector has no register there, so the
// compiler keeps it in memory and sends every operation through the stack.
#if defined(__AVX512F__)
#define VLM_LEVEL_LANES 16
#elif defined(__AVX__)
#define VLM_LEVEL_LANES 8
#else
#define VLM_LEVEL_LANES 4
#endif
typedef float vlm_f32_level __attribute__((vector_size(VLM_LEVEL_LANES * 4), aligned(4), may_alias));
typedef int vlm_i32_level __attribute__((vector_size(VLM_LEVEL_LANES * 4), aligned(4), may_alias));

#define VLM_LOAD4(p) (*reinterpret_cast<const vlm_f32x4*>(p))
#define VLM_STORE4(p, v) (*reinterpret_cast<vlm_f32x4*>(p) = (v))
#define VLM_LOAD8(p) (*reinterpret_cast<const vlm_f32x8*>(p))
#define VLM_STORE8(p, v) (*reinterpret_cast<vlm_f32x8*>(p) = (v))
#define VLM_LOAD16(p) (*reinterpret_cast<const vlm_f32x16*>(p))
#define VLM_STORE16(p, v) (*reinterpret_cast<vlm_f32x16*>(p) = (v))
#define VLM_LOAD_LEVEL(p) (*reinterpret_cast<const vlm_f32_level*>(p))
#define VLM_STORE_LEVEL(p, v) (*reinterpret_cast<vlm_f32_level*>(p) = (v))

// Instruction sets. Engine kernels are compiled once per level in their own
// `*_kernels.cpp` files and picked at run time by the level in force (see
// vellamund_cpu_level.h), which tests can lower. The marks below serve only
// the benchmarks' own reference loops (bench/): with GCC on x86-64 a
// function marked VLM_CLONES_AVX512 is compiled once per listed level and the
// loader picks the variant once for the running processor. Other compilers
// build the baseline only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// AVX-512 (x86-64-v4), AVX2 with FMA and the baseline.
#define VLM_CLONES_AVX512 __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VLM_CLONES_AVX512
#endif

#endif  // VELLAMUND_SIMD_H
