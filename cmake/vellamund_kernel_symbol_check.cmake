# Run after a layer's archive is made (see vellamund_cpu_levels.cmake): every
# global symbol that an AVX2 or AVX-512 kernel object defines must lie in its
# level's namespace, so that no code of those levels can stand in for a
# shared inline function or template that the rest of the engine calls.
execute_process(COMMAND ${VLM_NM} -A --defined-only --extern-only ${VLM_ARCHIVE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${VLM_ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(strays "")
foreach(line ${lines})
  if(line MATCHES ":([^:]*_kernels_(avx2|avx512)\\.cpp\\.o):[0-9a-f ]* [A-Za-z] (.*)$")
    set(member ${CMAKE_MATCH_1})
    set(level ${CMAKE_MATCH_2})
    set(symbol ${CMAKE_MATCH_3})
    string(LENGTH "vlm_kernels_${level}" length)
    string(FIND "${symbol}" "${length}vlm_kernels_${level}" at)
    # Data that is the same in every object may be shared: the unwinder's
    # pointers to a personality routine (DW.ref.*) and type information with
    # its names (_ZTI*, _ZTS*; clang's undefined-behaviour checks emit them
    # for the function types of the kernel tables).
    if(at LESS 0 AND NOT symbol MATCHES "^(DW\\.ref\\.|_ZTI|_ZTS)")
      string(APPEND strays "\n  ${member}: ${symbol}")
    endif()
  endif()
endforeach()
if(strays)
  message(FATAL_ERROR "Kernel objects define symbols outside their level's namespace "
                      "(keep helpers inside VLM_KERNEL_NAMESPACE):${strays}")
endif()
