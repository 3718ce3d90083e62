# Signal primitives: FFTW3 (single precision) behind the FFT object; libsoxr
# only as a speed and quality reference in the benchmarks.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VLM_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# The threads library provides fftwf_make_planner_thread_safe.
find_library(VLM_FFTW3F_THREADS fftw3f_threads REQUIRED)
target_link_libraries(vellamund_primitives PUBLIC ${VLM_FFTW3F_THREADS} PkgConfig::VLM_FFTW3F)

pkg_check_modules(VLM_SOXR IMPORTED_TARGET soxr)
if(VLM_SOXR_FOUND)
  list(APPEND VLM_BENCH_EXTRA_LIBS PkgConfig::VLM_SOXR)
  set(VLM_HAVE_SOXR ON)
endif()
