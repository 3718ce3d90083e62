#pragma once

#include <atomic>

// One block of a talker's samples that listeners' queues read in place
// instead of each keeping a copy.
struct vellamund_block_slot {
    float* data = nullptr;              // the talker's channels x N floats, planar
    mutable std::atomic<int> users{0};  // queue nodes still reading it
};

// A talker's latest blocks, kept for the listeners that queue them: a block
// goes into the first slot that no queue holds any more.
// When every slot is held (some listener is far behind), the block is not
// shared and listeners copy it as before. Only the talker's input call
// writes; listeners count themselves in and out.
class vellamund_shared_block {
public:
    explicit vellamund_shared_block(int floats);
    ~vellamund_shared_block();
    vellamund_shared_block(const vellamund_shared_block&) = delete;
    vellamund_shared_block& operator=(const vellamund_shared_block&) = delete;

    // Copies the block into a free slot and returns it, or null when none
    // is free.
    const vellamund_block_slot* publish(const float* block);
    // A free slot for the caller to write the block into before anyone is
    // given it, or null when none is free. Writes no samples.
    const vellamund_block_slot* claim();

    static constexpr int slot_count = 16;

private:
    int floats;
    vellamund_block_slot slots[slot_count];
};
