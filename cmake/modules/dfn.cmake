# Neural denoiser: the trained weight table is embedded as binary data.
set(VLM_DFN_WEIGHTS_DIR ${PROJECT_SOURCE_DIR}/src/denoise/weights)
target_sources(vellamund_denoise PRIVATE ${VLM_DFN_WEIGHTS_DIR}/vellamund_dfn_weights.S)
set_source_files_properties(${VLM_DFN_WEIGHTS_DIR}/vellamund_dfn_weights.S PROPERTIES
  COMPILE_OPTIONS "-I${VLM_DFN_WEIGHTS_DIR}"
  OBJECT_DEPENDS ${VLM_DFN_WEIGHTS_DIR}/vellamund_dfn_weights.bin)

# Command-line runner for quality evaluation (tools/eval_denoise).
add_executable(vellamund_dfn_process ${PROJECT_SOURCE_DIR}/tools/dfn_process/vellamund_dfn_process.cpp)
target_link_libraries(vellamund_dfn_process PRIVATE vellamund_static)

# The engine's resampler on raw files: training data passes through it exactly
# as a talker at another rate does (tools/train).
add_executable(vellamund_resample ${PROJECT_SOURCE_DIR}/tools/resample/vellamund_resample.cpp)
target_link_libraries(vellamund_resample PRIVATE vellamund_static)
target_compile_options(vellamund_resample PRIVATE ${VLM_WARNINGS})
