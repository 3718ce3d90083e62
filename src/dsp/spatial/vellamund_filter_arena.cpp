#include "dsp/spatial/vellamund_filter_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {
std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}
}  // namespace

vellamund_filter_arena::vellamund_filter_arena(std::size_t bytes, int slots) : slot_bytes(bytes) {
    std::ptrdiff_t moved_by = 0;
    grow(slots, moved_by);
}

vellamund_filter_arena::~vellamund_filter_arena() {
    if (base != nullptr) munmap(base, mapping_bytes);
}

bool vellamund_filter_arena::grow(int slots, std::ptrdiff_t& moved_by) {
    moved_by = 0;
    if (slots <= capacity()) return true;
    if (slot_bytes == 0) return false;
    const std::size_t count = std::size_t(slots);
    if (count > SIZE_MAX / slot_bytes) return false;
    const std::size_t bytes = whole_pages(count * slot_bytes);
    try {
        used.reserve(count);  // first, so that nothing below fails after the move
    } catch (...) {
        return false;
    }
    // Reserved, not committed: a page is only taken when a slot is written.
    // Growing moves the pages themselves, not their contents.
    void* p = base == nullptr
                  ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                  : mremap(base, mapping_bytes, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    auto* grown = static_cast<unsigned char*>(p);
    if (base != nullptr)
        moved_by = std::ptrdiff_t(reinterpret_cast<std::uintptr_t>(grown) - reinterpret_cast<std::uintptr_t>(base));
    base = grown;
    mapping_bytes = bytes;
    used.resize(count, 0);
    return true;
}

unsigned char* vellamund_filter_arena::take() {
    for (std::size_t k = 0; k < used.size(); ++k) {
        if (used[k]) continue;
        used[k] = 1;
        unsigned char* slot = base + k * slot_bytes;
        if (k < touched) {
            std::memset(slot, 0, slot_bytes);
            return slot;
        }
        // Never written: its pages are still the zero pages of the mapping.
        // They are taken here in one call, far cheaper than a fault for each
        // (where the kernel cannot, writing zeros takes them one by one).
        touched = k + 1;
        const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(slot) / page * page;
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(slot) + slot_bytes;
#ifdef MADV_POPULATE_WRITE
        if (madvise(reinterpret_cast<void*>(first), std::size_t(end - first), MADV_POPULATE_WRITE) == 0) return slot;
#endif
        std::memset(slot, 0, slot_bytes);
        return slot;
    }
    return nullptr;
}

void vellamund_filter_arena::give_back(const unsigned char* slot) {
    if (!holds(slot)) return;
    used[std::size_t(slot - base) / slot_bytes] = 0;
}

bool vellamund_filter_arena::holds(const unsigned char* p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p), first = reinterpret_cast<std::uintptr_t>(base);
    return base != nullptr && at >= first && at < first + used.size() * slot_bytes && (at - first) % slot_bytes == 0;
}

int vellamund_filter_arena::free_slots() const { return int(std::count(used.begin(), used.end(), 0)); }
