#include "dsp/spatial/vellamund_filter_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dsp/primitives/vellamund_page_mapping.h"

namespace {
constexpr std::size_t huge_page = std::size_t(2) << 20;

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// A fresh range of `bytes`, starting on a huge page when it holds one.
void* map_range(std::size_t bytes) {
    const int protection = PROT_READ | PROT_WRITE;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (bytes < huge_page) return mmap(nullptr, bytes, protection, flags, -1, 0);
    void* p = vellamund_map_aligned(bytes, huge_page, false);
    return p == nullptr ? MAP_FAILED : p;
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
#ifdef MADV_NOHUGEPAGE
    // Slots beyond the expected ones go page by page, as they are taken.
    if (base != nullptr && huge_advised && madvise(base, mapping_bytes, MADV_NOHUGEPAGE) == 0) huge_advised = false;
#endif
    void* p = base == nullptr ? map_range(bytes) : mremap(base, mapping_bytes, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    auto* grown = static_cast<unsigned char*>(p);
    if (base != nullptr)
        moved_by = std::ptrdiff_t(reinterpret_cast<std::uintptr_t>(grown) - reinterpret_cast<std::uintptr_t>(base));
    base = grown;
    mapping_bytes = bytes;
    used.resize(count, 0);
    return true;
}

void vellamund_filter_arena::expect_taken(int slots) {
#ifdef MADV_HUGEPAGE
    if (base == nullptr || slots <= 0 || huge_advised) return;
    const auto first = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t expected_end = first + std::min(std::size_t(slots), used.size()) * slot_bytes;
    // The advice goes to the whole range (a range of mixed advice could not
    // be grown in one piece), so it is given only when every whole huge page
    // in it lies among the expected slots: none is then taken for slots
    // that may never be used.
    if ((first + mapping_bytes) / huge_page != expected_end / huge_page) return;
    if (expected_end / huge_page * huge_page <= first) return;
    huge_advised = madvise(base, mapping_bytes, MADV_HUGEPAGE) == 0;
#else
    (void)slots;
#endif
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
