# Engine core: JSON documents (room layouts) and the flat hash maps of the
# room table and the layouts' default states.
find_package(nlohmann_json 3.9 REQUIRED)
find_package(tsl-robin-map REQUIRED)
target_link_libraries(vellamund_core PUBLIC nlohmann_json::nlohmann_json tsl::robin_map)
