# Listening evaluation of the denoisers through the C interface
# (tools/eval_denoise/eval_denoise.py drives it); a tool, not a test.
add_executable(vellamund_eval_talker ${PROJECT_SOURCE_DIR}/tools/eval_denoise/vellamund_eval_talker.cpp)
target_link_libraries(vellamund_eval_talker PRIVATE vellamund_static)
target_compile_options(vellamund_eval_talker PRIVATE ${VLM_WARNINGS})
