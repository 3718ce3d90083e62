#pragma once

#include <atomic>
#include <memory>

// One block of a talker's samples that listeners' queues read in place
// instead of each keeping a copy. Each reader (a listener's mixer, by the
// reader number its room gave it) has a flag of its own: set when the talker
// hands it the block, cleared by the reader when done. A plain store each
// way, where one count shared by every listener took a locked
// read-modify-write per listener and block.
struct vellamund_block_slot {
    float* data = nullptr;  // the talker's channels x N floats, planar
    // One flag per reader number, `reader_capacity` of them.
    std::atomic<unsigned char>* readers = nullptr;
    int reader_capacity = 0;
    // One past the highest reader number ever handed the block: the flags
    // the talker looks at. Only the talker's thread touches it.
    mutable int reader_end = 0;

    // Hands the block to a reader (the talker's thread, under the reader's
    // mixer mutex, which carries the samples to it). False when the reader
    // number has no flag here: the reader copies the block instead.
    bool take(int reader) const {
        if (reader < 0 || reader >= reader_capacity) return false;
        readers[reader].store(1, std::memory_order_relaxed);
        if (reader >= reader_end) reader_end = reader + 1;
        return true;
    }
    // The reader is done: its reads come before the talker's next writes.
    void give_back(int reader) const { readers[reader].store(0, std::memory_order_release); }
    // No reader holds the block (the talker's thread): what they read comes
    // before what the caller writes next.
    bool is_free() const;
    // Readers holding the block.
    int users() const;
};

// A talker's latest blocks, kept for the listeners that queue them: a block
// goes into the first slot that no queue holds any more.
// When every slot is held (some listener is far behind), the block is not
// shared and listeners copy it as before. Only the talker's input call
// writes; listeners set their flags free.
class vellamund_shared_block {
public:
    // floats per block; room for reader numbers below `readers`.
    explicit vellamund_shared_block(int floats, int readers = default_readers);
    ~vellamund_shared_block();
    vellamund_shared_block(const vellamund_shared_block&) = delete;
    vellamund_shared_block& operator=(const vellamund_shared_block&) = delete;

    // Copies the block into a free slot and returns it, or null when none
    // is free.
    const vellamund_block_slot* publish(const float* block);
    // A free slot for the caller to write the block into before anyone is
    // given it, or null when none is free. Writes no samples.
    const vellamund_block_slot* claim();
    // Room for reader numbers below `readers`, the flags set so far kept
    // (may throw std::bad_alloc, leaving them as they were). Only while no
    // audio call runs: the room's exclusive lock.
    void reserve_readers(int readers);
    int get_reader_capacity() const { return capacity; }

    static constexpr int slot_count = 16;
    static constexpr int default_readers = 64;

private:
    int floats;
    int capacity = 0;
    std::unique_ptr<std::atomic<unsigned char>[]> flags;  // slot_count x capacity
    vellamund_block_slot slots[slot_count];
};
