# Run by `cmake --install`: writes vellamund.pc for the prefix being installed
# to. Directories relative to the prefix are written relative to ${prefix}.
set(VLM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir_variable VLM_PC_LIBDIR VLM_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${dir_variable}}")
    set(${dir_variable} "\${prefix}/${${dir_variable}}")
  endif()
endforeach()
configure_file("${VLM_PC_TEMPLATE}" "${VLM_PC_OUTPUT}" @ONLY)
