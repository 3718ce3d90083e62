# Spatial rendering: the head-related and loudspeaker tables are generated at
# build time from the MIT KEMAR set that Debian ships with libmysofa, then
# embedded into the engine as read-only data.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VLM_MYSOFA REQUIRED IMPORTED_TARGET libmysofa)

set(VLM_KEMAR_SOFA /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa
    CACHE FILEPATH "MIT KEMAR measurements (Debian package libmysofa1)")

add_executable(vellamund_spatial_tables
  ${PROJECT_SOURCE_DIR}/tools/spatial_tables/vellamund_spatial_tables.cpp)
target_link_libraries(vellamund_spatial_tables PRIVATE PkgConfig::VLM_MYSOFA)
target_compile_options(vellamund_spatial_tables PRIVATE ${VLM_WARNINGS})

set(VLM_SPATIAL_TABLE_DIR ${PROJECT_BINARY_DIR}/spatial_tables)
set(VLM_SPATIAL_TABLES
  ${VLM_SPATIAL_TABLE_DIR}/hrir_table_left.bin
  ${VLM_SPATIAL_TABLE_DIR}/hrir_table_right.bin
  ${VLM_SPATIAL_TABLE_DIR}/speaker_filter_left_to_left.bin
  ${VLM_SPATIAL_TABLE_DIR}/speaker_filter_left_to_right.bin
  ${VLM_SPATIAL_TABLE_DIR}/speaker_filter_right_to_left.bin
  ${VLM_SPATIAL_TABLE_DIR}/speaker_filter_right_to_right.bin)
add_custom_command(
  OUTPUT ${VLM_SPATIAL_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VLM_SPATIAL_TABLE_DIR}
  COMMAND vellamund_spatial_tables ${VLM_KEMAR_SOFA} ${VLM_SPATIAL_TABLE_DIR}
  DEPENDS vellamund_spatial_tables ${VLM_KEMAR_SOFA}
  COMMENT "Generating the head-related and loudspeaker tables"
  VERBATIM)
# The head-related tables are embedded packed: each response once, without
# its trailing zeros (tools/spatial_tables/vellamund_pack_hrir.cpp).
add_executable(vellamund_pack_hrir ${PROJECT_SOURCE_DIR}/tools/spatial_tables/vellamund_pack_hrir.cpp)
target_compile_options(vellamund_pack_hrir PRIVATE ${VLM_WARNINGS})
set(VLM_PACKED_HRIR ${VLM_SPATIAL_TABLE_DIR}/hrir_rows.bin ${VLM_SPATIAL_TABLE_DIR}/hrir_index.bin)
add_custom_command(
  OUTPUT ${VLM_PACKED_HRIR}
  COMMAND vellamund_pack_hrir ${VLM_SPATIAL_TABLE_DIR}/hrir_table_left.bin
          ${VLM_SPATIAL_TABLE_DIR}/hrir_table_right.bin ${VLM_SPATIAL_TABLE_DIR}
  DEPENDS vellamund_pack_hrir ${VLM_SPATIAL_TABLES}
  COMMENT "Packing the head-related tables"
  VERBATIM)
add_custom_target(vellamund_spatial_table_data DEPENDS ${VLM_SPATIAL_TABLES} ${VLM_PACKED_HRIR})

configure_file(${PROJECT_SOURCE_DIR}/src/dsp/spatial/tables/vellamund_spatial_tables.S.in
  ${PROJECT_BINARY_DIR}/generated/vellamund_spatial_tables.S @ONLY)
set_source_files_properties(${PROJECT_BINARY_DIR}/generated/vellamund_spatial_tables.S
  PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${VLM_SPATIAL_TABLES};${VLM_PACKED_HRIR}")
target_sources(vellamund_spatial PRIVATE
  ${PROJECT_BINARY_DIR}/generated/vellamund_spatial_tables.S)
add_dependencies(vellamund_spatial vellamund_spatial_table_data)

if(VLM_BUILD_TESTS)
  enable_testing()
  # The generator must give the same bytes on every run.
  add_test(NAME spatial_tables_deterministic
    COMMAND ${CMAKE_COMMAND}
      -DTOOL=$<TARGET_FILE:vellamund_spatial_tables> -DSOFA=${VLM_KEMAR_SOFA}
      -DWORK=${PROJECT_BINARY_DIR}/spatial_tables_check
      -P ${PROJECT_SOURCE_DIR}/tools/spatial_tables/check_deterministic.cmake)
  set_tests_properties(spatial_tables_deterministic PROPERTIES LABELS "dsp;slow" TIMEOUT 300)
endif()
