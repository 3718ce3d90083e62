# Voice enhancement: the end-to-end check of the talker's input chain reads
# held-out speech and noise (FLAC) through libsndfile; the engine does not
# link it.
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(VLM_VOICE_SNDFILE IMPORTED_TARGET sndfile)
endif()

function(vlm_voice_link_test_libraries)
  if(TARGET test_capi AND VLM_VOICE_SNDFILE_FOUND)
    target_link_libraries(test_capi PRIVATE PkgConfig::VLM_VOICE_SNDFILE)
    target_compile_definitions(test_capi PRIVATE VLM_HAVE_SNDFILE=1)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vlm_voice_link_test_libraries)

# Switching a talker's voice path on real speech (tools/voice_switch); a
# tool, not a test.
add_executable(vellamund_voice_switch ${PROJECT_SOURCE_DIR}/tools/voice_switch/vellamund_voice_switch.cpp)
target_link_libraries(vellamund_voice_switch PRIVATE vellamund_static)
target_compile_options(vellamund_voice_switch PRIVATE ${VLM_WARNINGS})
