# The engine's layers, lowest first, with the folder below src/ that holds
# each. A layer uses only layers of a lower rank; spatial rendering and the
# voice stages share a rank and stay apart. Included by the build and by
# vellamund_layer_check.cmake (which runs as a build step).
set(VLM_LAYERS base primitives spatial voice denoise core control top)
set(VLM_LAYER_base_FOLDER base)
set(VLM_LAYER_base_RANK 0)
set(VLM_LAYER_primitives_FOLDER dsp/primitives)
set(VLM_LAYER_primitives_RANK 1)
set(VLM_LAYER_spatial_FOLDER dsp/spatial)
set(VLM_LAYER_spatial_RANK 2)
set(VLM_LAYER_voice_FOLDER dsp/voice)
set(VLM_LAYER_voice_RANK 2)
set(VLM_LAYER_denoise_FOLDER denoise)
set(VLM_LAYER_denoise_RANK 3)
set(VLM_LAYER_core_FOLDER core)
set(VLM_LAYER_core_RANK 4)
set(VLM_LAYER_control_FOLDER protocol)
set(VLM_LAYER_control_RANK 5)
set(VLM_LAYER_top_FOLDER library)
set(VLM_LAYER_top_RANK 6)

# The layer whose folder holds a path below src/ (empty if none does).
function(vlm_layer_of_path path out)
  set(result "")
  foreach(layer ${VLM_LAYERS})
    if(path MATCHES "^${VLM_LAYER_${layer}_FOLDER}/")
      set(result ${layer})
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Whether layer `user` may use layer `used`.
function(vlm_layer_may_use user used out)
  if(user STREQUAL used OR VLM_LAYER_${used}_RANK LESS VLM_LAYER_${user}_RANK)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
