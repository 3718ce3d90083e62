#include "dsp/spatial/vellamund_shared_block.h"

#include "dsp/primitives/vellamund_dsp.h"

bool vellamund_block_slot::is_free() const {
    // Acquire: every reader's give_back comes before the caller's writes
    // (a plain load on x86, as a fence after relaxed loads would be; the
    // thread checker follows loads, not fences).
    unsigned char held = 0;
    for (int r = 0; r < reader_end; ++r) held |= readers[r].load(std::memory_order_acquire);
    return held == 0;
}

int vellamund_block_slot::users() const {
    int count = 0;
    for (int r = 0; r < reader_capacity; ++r) count += readers[r].load(std::memory_order_acquire) != 0 ? 1 : 0;
    return count;
}

vellamund_shared_block::vellamund_shared_block(int n, int readers) : floats(n) {
    // An exhausted heap part-way (std::bad_alloc) leaves nothing behind.
    try {
        reserve_readers(readers);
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

void vellamund_shared_block::reserve_readers(int readers) {
    if (readers <= capacity) return;
    int grown = capacity > 0 ? capacity : 1;
    while (grown < readers) grown *= 2;
    std::unique_ptr<std::atomic<unsigned char>[]> wider(
        new std::atomic<unsigned char>[size_t(slot_count) * size_t(grown)]);
    for (int k = 0; k < slot_count; ++k) {
        std::atomic<unsigned char>* to = wider.get() + size_t(k) * size_t(grown);
        for (int r = 0; r < grown; ++r) {
            const unsigned char held = r < capacity ? slots[k].readers[r].load(std::memory_order_relaxed) : 0;
            to[r].store(held, std::memory_order_relaxed);
        }
        slots[k].readers = to;
        slots[k].reader_capacity = grown;
    }
    flags = std::move(wider);
    capacity = grown;
}

const vellamund_block_slot* vellamund_shared_block::claim() {
    // The first free slot, as publish takes it.
    for (vellamund_block_slot& slot : slots) {
        if (slot.is_free()) return &slot;
    }
    return nullptr;
}

const vellamund_block_slot* vellamund_shared_block::publish(const float* block) {
    // The first free slot: while listeners keep up, the same one or two
    // slots take every block and stay in the cache, where taking turns
    // would stream through all of them.
    for (vellamund_block_slot& slot : slots) {
        if (!slot.is_free()) continue;
        dsp_copy(block, slot.data, floats);
        return &slot;
    }
    return nullptr;
}
