# Stops with an error at the first engine source that includes a header of a
# layer not below its own, so no cycle between layers can be built. Engine
# headers are included by their path below src/ ("dsp/spatial/vellamund_mixer.h"),
# so the folder of every quoted include names its layer.
#   cmake -DVLM_SOURCE_DIR=<project> [-DVLM_STAMP=<file>] -P vellamund_layer_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/vellamund_layers.cmake)

file(GLOB_RECURSE vlm_check_files RELATIVE ${VLM_SOURCE_DIR}/src
  ${VLM_SOURCE_DIR}/src/*.h ${VLM_SOURCE_DIR}/src/*.cpp ${VLM_SOURCE_DIR}/src/*.c)
foreach(file ${vlm_check_files})
  vlm_layer_of_path(${file} layer)
  if(NOT layer)
    message(FATAL_ERROR "src/${file} lies outside every layer folder (cmake/vellamund_layers.cmake)")
  endif()
  file(STRINGS ${VLM_SOURCE_DIR}/src/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(header MATCHES "/")
      vlm_layer_of_path(${header} used)
      if(NOT used)
        message(FATAL_ERROR "src/${file} includes \"${header}\", which lies in no layer")
      endif()
      vlm_layer_may_use(${layer} ${used} allowed)
      if(NOT allowed)
        message(FATAL_ERROR "src/${file} (layer ${layer}) includes \"${header}\" of layer ${used}, "
                            "which is not below it")
      endif()
    elseif(NOT EXISTS ${VLM_SOURCE_DIR}/include/${header} AND NOT header STREQUAL "vellamund_version.h")
      message(FATAL_ERROR "src/${file} includes \"${header}\": include engine headers by their path below src/")
    endif()
  endforeach()
endforeach()
if(VLM_STAMP)
  file(TOUCH ${VLM_STAMP})
endif()
