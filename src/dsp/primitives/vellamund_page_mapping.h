#pragma once

#include <cstddef>

// Fresh zeroed anonymous memory of `bytes`, starting on a multiple of
// `alignment` (a power of two and a multiple of the page size), so that a
// range meant for huge pages begins on one. Null when the system refuses.
// With `reserve` false no swap is set aside for it (pages are counted only
// once written). Given back with munmap.
void* vellamund_map_aligned(std::size_t bytes, std::size_t alignment, bool reserve = true);

// `bytes` (a multiple of 2 MB) on a 2 MB boundary, advised for huge pages
// and filled now in one call rather than by a fault per page as it is first
// written (a hint: where the kernel cannot, the writes take the pages).
// Null when the system refuses.
void* vellamund_map_filled_chunk(std::size_t bytes);
