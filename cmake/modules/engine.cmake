# The conferencing engine's extras: the example's WAV input and output
# (libsndfile), the example run as a test, and the thread-sanitizer test run.

# A library-only build (VLM_BUILD_EXAMPLES off) needs no libsndfile.
if(VLM_BUILD_EXAMPLES)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLM_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
  find_library(VLM_MATH_LIBRARY m)
  list(APPEND VLM_EXAMPLE_EXTRA_LIBS PkgConfig::VLM_SNDFILE ${VLM_MATH_LIBRARY})
endif()

if(VLM_BUILD_TESTS AND VLM_BUILD_EXAMPLES)
  add_executable(engine_example_check ${PROJECT_SOURCE_DIR}/tests/example/engine_example_check.c)
  target_link_libraries(engine_example_check PRIVATE PkgConfig::VLM_SNDFILE ${VLM_MATH_LIBRARY})

  # The main example renders a short scene from the alsa-utils voice prompts;
  # its WAV file is then checked for length, level and left/right balance.
  add_test(NAME engine_example_run
           COMMAND vellamund_example ${PROJECT_BINARY_DIR}/vellamund_example.wav /usr/share/sounds/alsa)
  set_tests_properties(engine_example_run PROPERTIES LABELS example FIXTURES_SETUP engine_example_wav)
  add_test(NAME engine_example_check COMMAND engine_example_check ${PROJECT_BINARY_DIR}/vellamund_example.wav)
  set_tests_properties(engine_example_check PROPERTIES LABELS example FIXTURES_REQUIRED engine_example_wav)
endif()

# With -DVLM_TSAN=ON the whole build is instrumented with ThreadSanitizer
# except the kernel files (*_kernels.cpp, see cmake/vellamund_cpu_levels.cmake):
# pure loops over their arguments, whose callers hold the locks.
# `cmake --build <dir> --target engine_tsan_check` then runs the C interface's
# concurrency and room tests, the engine core's room and participant tests
# and a bounded stress run of the C interface under it.

if(VLM_TSAN AND VLM_BUILD_TESTS)
  set(vlm_tsan_env ${CMAKE_COMMAND} -E env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
  add_custom_target(engine_tsan_check
    COMMAND ${vlm_tsan_env} $<TARGET_FILE:test_capi> --gtest_filter=EngineConcurrency.*:EngineRooms.*
    COMMAND ${vlm_tsan_env} $<TARGET_FILE:test_core> --gtest_filter=EngineRoom.*:EngineParticipant.*
    COMMAND ${vlm_tsan_env} $<TARGET_FILE:vellamund_stress> --seconds 20 --threads 4
    COMMENT "Running the engine's concurrency, room and stress tests under ThreadSanitizer"
    VERBATIM)
  add_dependencies(engine_tsan_check test_capi test_core vellamund_stress)
endif()
