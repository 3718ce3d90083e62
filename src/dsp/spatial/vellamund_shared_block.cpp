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

const vellamund_block_slot* vellamund_shared_block::publish(const float* block) {
    for (int k = 0; k < slot_count; ++k) {
        vellamund_block_slot& slot = slots[(next_slot + k) % slot_count];
        // Acquire: the last reader's release comes before these writes.
        if (slot.users.load(std::memory_order_acquire) != 0) continue;
        dsp_copy(block, slot.data, floats);
        next_slot = (next_slot + k + 1) % slot_count;
        return &slot;
    }
    return nullptr;
}
