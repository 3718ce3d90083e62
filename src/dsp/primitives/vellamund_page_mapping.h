#pragma once

#include <cstddef>

// Fresh zeroed anonymous memory of `bytes`, starting on a multiple of
// `alignment` (a power of two and a multiple of the page size), so that a
// range meant for huge pages begins on one. Null when the system refuses.
// With `reserve` false no swap is set aside for it (pages are counted only
// once written). Given back with munmap.
void* vellamund_map_aligned(std::size_t bytes, std::size_t alignment, bool reserve = true);
