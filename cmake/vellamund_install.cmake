# `cmake --install` puts the public headers, the shared library with its
# soname, a CMake package (find_package(Vellamund) -> Vellamund::vellamund) and
# vellamund.pc under the prefix. The static archive, src/ and the build's own
# definitions are not installed.
include(CMakePackageConfigHelpers)

set(VLM_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vellamund)

install(TARGETS vellamund EXPORT VellamundTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/vellamund.h
  ${PROJECT_SOURCE_DIR}/include/vlm_logger.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT VellamundTargets
  NAMESPACE Vellamund::
  DESTINATION ${VLM_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VellamundConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/VellamundConfig.cmake
  INSTALL_DESTINATION ${VLM_CMAKE_PACKAGE_DIR})
# The major version is the soname: a 2.x consumer takes any 2.y library.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/VellamundConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/VellamundConfig.cmake
  ${PROJECT_BINARY_DIR}/package/VellamundConfigVersion.cmake
  DESTINATION ${VLM_CMAKE_PACKAGE_DIR})

# With FFTW linked in, the library needs only the C and C++ runtimes;
# otherwise vellamund.pc names FFTW for a static link.
if(VLM_STATIC_FFTW)
  set(VLM_PC_PRIVATE "")
else()
  set(VLM_PC_PRIVATE "Requires.private: fftw3f\nLibs.private: -lfftw3f_threads\n")
endif()

# vellamund.pc is written at install time, so that it names the prefix given
# to `cmake --install --prefix`.
install(CODE "
  set(VLM_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/vellamund.pc.in\")
  set(VLM_PC_OUTPUT \"${PROJECT_BINARY_DIR}/package/vellamund.pc\")
  set(VLM_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VLM_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VLM_PC_VERSION \"${PROJECT_VERSION}\")
  set(VLM_PC_PRIVATE \"${VLM_PC_PRIVATE}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/vellamund_write_pc.cmake\")")
install(FILES ${PROJECT_BINARY_DIR}/package/vellamund.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
