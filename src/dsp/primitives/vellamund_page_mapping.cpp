/*
 * Maps anonymous memory on a chosen boundary by over-mapping and trimming, and asks the kernel to
 * back 2 MB-aligned chunks with huge pages and fill them at once.
 */
#include "dsp/primitives/vellamund_page_mapping.h"

#include <sys/mman.h>

#include <cstdint>

namespace {
constexpr std::size_t huge_page = std::size_t(2) << 20;
}  // namespace

void* vellamund_map_aligned(std::size_t bytes, std::size_t alignment, bool reserve) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (reserve ? 0 : MAP_NORESERVE);
    // An alignment more, then cut to the aligned part.
    void* p = mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + alignment - 1) / alignment * alignment;
    if (aligned > start) munmap(p, aligned - start);
    const std::uintptr_t end = start + bytes + alignment;
    if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    return reinterpret_cast<void*>(aligned);
}

void* vellamund_map_filled_chunk(std::size_t bytes) {
    void* base = vellamund_map_aligned(bytes, huge_page);
    if (base == nullptr) return nullptr;
#ifdef MADV_HUGEPAGE
    // Both madvise calls are hints whose results are ignored; each is compiled out where the
    // headers lack its flag.
    madvise(base, bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    madvise(base, bytes, MADV_POPULATE_WRITE);
#endif
    return base;
}
