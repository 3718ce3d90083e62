# Recurrent denoiser: the embedded model and the feature-extraction tool used
# for training (tools/train/rnn).
set(VLM_RNN_WEIGHTS_DIR ${PROJECT_SOURCE_DIR}/src/denoise/weights)
set(VLM_RNN_MODEL_ASM ${VLM_RNN_WEIGHTS_DIR}/rnn_model_default.S)
set_source_files_properties(${VLM_RNN_MODEL_ASM} PROPERTIES
  LANGUAGE ASM
  COMPILE_OPTIONS "-Wa,-I${VLM_RNN_WEIGHTS_DIR}"
  OBJECT_DEPENDS ${VLM_RNN_WEIGHTS_DIR}/rnn_model_default.bin)
target_sources(vellamund_denoise PRIVATE ${VLM_RNN_MODEL_ASM})

add_executable(vellamund_rnn_features ${PROJECT_SOURCE_DIR}/tools/rnn_features/vellamund_rnn_features.cpp)
target_link_libraries(vellamund_rnn_features PRIVATE vellamund_static)
target_compile_options(vellamund_rnn_features PRIVATE ${VLM_WARNINGS})
