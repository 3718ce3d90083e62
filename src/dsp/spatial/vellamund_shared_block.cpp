#include "dsp/spatial/vellamund_shared_block.h"

#include "dsp/primitives/vellamund_dsp.h"

vellamund_shared_block::vellamund_shared_block(int n) : floats(n) {
    // An exhausted heap part-way (std::bad_alloc) leaves nothing behind.
    try {
        for (auto& slot : slots) {
            slot.data = dsp_malloc_float(floats);
            dsp_zero(slot.data, floats);
        }
    } catch (...) {
        for (auto& slot : slots) dsp_free(slot.data);
        throw;
    }
}

vellamund_shared_block::~vellamund_shared_block() {
    for (auto& slot : slots) dsp_free(slot.data);
}

const vellamund_block_slot* vellamund_shared_block::claim() {
    // The first free slot, as publish takes it.
    for (vellamund_block_slot& slot : slots) {
        // Acquire: the last reader's release comes before the caller's writes.
        if (slot.users.load(std::memory_order_acquire) == 0) return &slot;
    }
    return nullptr;
}

const vellamund_block_slot* vellamund_shared_block::publish(const float* block) {
    // The first free slot: while listeners keep up, the same one or two
    // slots take every block and stay in the cache, where taking turns
    // would stream through all of them.
    for (vellamund_block_slot& slot : slots) {
        // Acquire: the last reader's release comes before these writes.
        if (slot.users.load(std::memory_order_acquire) != 0) continue;
        dsp_copy(block, slot.data, floats);
        return &slot;
    }
    return nullptr;
}
