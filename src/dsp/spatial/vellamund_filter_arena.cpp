#include "dsp/spatial/vellamund_filter_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

vellamund_filter_arena::vellamund_filter_arena(std::size_t bytes, int slots) : slot_bytes(bytes) {
    if (slots <= 0 || bytes == 0) return;
    // Reserved, not committed: a page is only taken when a slot is written.
    const std::size_t reserved = bytes * std::size_t(slots);
    void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<unsigned char*>(p);
    mapping_bytes = reserved;
    used.assign(std::size_t(slots), 0);
}

vellamund_filter_arena::~vellamund_filter_arena() {
    if (base != nullptr) munmap(base, mapping_bytes);
}

unsigned char* vellamund_filter_arena::take() {
    for (std::size_t k = 0; k < used.size(); ++k) {
        if (used[k]) continue;
        used[k] = 1;
        unsigned char* slot = base + k * slot_bytes;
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
