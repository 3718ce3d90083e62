# JSON control layer: websocket configuration, event messages, command
# dispatcher and the demo participants' WAV header check.
find_package(nlohmann_json 3.9 REQUIRED)
target_link_libraries(vellamund_control PUBLIC nlohmann_json::nlohmann_json)

# The dispatcher, the demo participants' file check and the participant
# queries of the add_participant event call the engine's room and
# participant functions. They join the library once those exist.
option(VLM_WITH_DISPATCHER "Build the JSON command dispatcher and the engine-bound parts of the control layer" ON)
file(GLOB VLM_PROTOCOL_ENGINE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/protocol/engine/*.cpp)
if(VLM_WITH_DISPATCHER)
  target_sources(vellamund_control PRIVATE ${VLM_PROTOCOL_ENGINE_SOURCES})
  target_compile_definitions(vellamund_control PUBLIC VLM_WITH_DISPATCHER=1)
endif()

# libFuzzer targets for the configuration reader, the room-layout reader and
# the dispatcher; they need clang (Debian: clang, libclang-rt-14-dev). See
# tools/fuzz/run.
option(VLM_BUILD_FUZZ "Build the libFuzzer targets of the control layer (needs clang)" OFF)
if(VLM_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VLM_BUILD_FUZZ needs clang as the C++ compiler")
  endif()
  # Coverage feedback for the control layer only: the engine's signal code is
  # not what these targets explore.
  file(GLOB VLM_PROTOCOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/protocol/*.cpp)
  set_source_files_properties(${VLM_PROTOCOL_SOURCES} ${VLM_PROTOCOL_ENGINE_SOURCES}
    TARGET_DIRECTORY vellamund_control PROPERTIES COMPILE_OPTIONS "-fsanitize=fuzzer-no-link")
  add_executable(vlm_fuzz_websocket_config ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz_websocket_config.cpp)
  target_link_libraries(vlm_fuzz_websocket_config PRIVATE vellamund_static)
  target_link_options(vlm_fuzz_websocket_config PRIVATE -fsanitize=fuzzer)
  target_compile_options(vlm_fuzz_websocket_config PRIVATE -fsanitize=fuzzer)
  # The room-layout reader and the seat geometry it feeds, with coverage
  # feedback on those two files.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/core/vellamund_room_layout.cpp
    ${PROJECT_SOURCE_DIR}/src/core/vellamund_participant.cpp
    TARGET_DIRECTORY vellamund_control PROPERTIES COMPILE_OPTIONS "-fsanitize=fuzzer-no-link")
  add_executable(vlm_fuzz_room_layout ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz_room_layout.cpp)
  target_link_libraries(vlm_fuzz_room_layout PRIVATE vellamund_static)
  target_link_options(vlm_fuzz_room_layout PRIVATE -fsanitize=fuzzer)
  target_compile_options(vlm_fuzz_room_layout PRIVATE -fsanitize=fuzzer)
  if(VLM_WITH_DISPATCHER)
    add_executable(vlm_fuzz_handle_request ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz_handle_request.cpp)
    target_link_libraries(vlm_fuzz_handle_request PRIVATE vellamund_static)
    target_link_options(vlm_fuzz_handle_request PRIVATE -fsanitize=fuzzer)
    target_compile_options(vlm_fuzz_handle_request PRIVATE -fsanitize=fuzzer)
  endif()
endif()
