# Kernels compiled once per instruction-set level. Every `*_kernels.cpp` in a
# layer's folder is built once for each level below, with that level's -march
# and VLM_KERNEL_NAMESPACE naming the level's namespace; the engine picks a
# level's table at run time (src/dsp/primitives/vellamund_cpu_level.h).
# Without x86-64 levels in the compiler only the baseline is built.
include(CheckCXXCompilerFlag)
set(VLM_CPU_LEVELS baseline)
set(VLM_CPU_LEVEL_FLAGS_baseline "")
set(VLM_CPU_LEVEL_VARIANTS 0)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  check_cxx_compiler_flag(-march=x86-64-v4 VLM_COMPILER_HAS_X86_64_V4)
  if(VLM_COMPILER_HAS_X86_64_V4)
    set(VLM_CPU_LEVELS baseline avx2 avx512)
    set(VLM_CPU_LEVEL_FLAGS_baseline -march=x86-64)
    set(VLM_CPU_LEVEL_FLAGS_avx2 -march=x86-64-v3)
    set(VLM_CPU_LEVEL_FLAGS_avx512 -march=x86-64-v4)
    set(VLM_CPU_LEVEL_VARIANTS 1)
  endif()
endif()

# vlm_add_cpu_level_kernels(<target> <kernel source> ...): compiles each
# source once per level into <target>, through a one-line file per level in
# the build tree. Must be called in the directory that made <target>.
function(vlm_add_cpu_level_kernels target)
  if(NOT ARGN)
    return()
  endif()
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${source})
    string(REGEX REPLACE "\\.cpp$" "" stem ${relative})
    foreach(level ${VLM_CPU_LEVELS})
      set(wrapper ${PROJECT_BINARY_DIR}/cpu_levels/${stem}_${level}.cpp)
      file(CONFIGURE OUTPUT ${wrapper} CONTENT "#include \"${relative}\"\n")
      set(options ${VLM_CPU_LEVEL_FLAGS_${level}})
      # Pure kernels over their arguments: nothing in them for the thread
      # checker to see, and instrumented they would slow its runs down.
      if(VLM_TSAN)
        list(APPEND options -fno-sanitize=thread)
      endif()
      set_source_files_properties(${wrapper} PROPERTIES
        COMPILE_OPTIONS "${options}" COMPILE_DEFINITIONS "VLM_KERNEL_NAMESPACE=vlm_kernels_${level}")
      target_sources(${target} PRIVATE ${wrapper})
    endforeach()
  endforeach()
  # An inline function or template compiled for AVX2 or AVX-512 that leaves
  # its object as a shared (weak) symbol could be the copy the linker keeps
  # for every caller: such objects may define only their level's names.
  if(VLM_CPU_LEVEL_VARIANTS)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DVLM_NM=${CMAKE_NM} -DVLM_ARCHIVE=$<TARGET_FILE:${target}>
              -P ${PROJECT_SOURCE_DIR}/cmake/vellamund_kernel_symbol_check.cmake
      VERBATIM)
  endif()
endfunction()
