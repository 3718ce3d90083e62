#pragma once

#include <cstddef>

// Many buffers of a source-listener pair (queue nodes and their blocks, the
// blocks a source renders) from one aligned allocation instead of one each:
// a room of a hundred people builds some twenty thousand per join, and the
// heap's search for that many aligned blocks cost most of the join. The
// buffers change hands between a listener's sources and its queue nodes, so
// each is given back on its own; the allocation goes with the last.
// Slabs are carved out of large chunks of huge pages, and a freed slab is
// kept for the next of its size: taking fresh memory page by page cost most
// of a join into a large room.
class vellamund_block_slab {
public:
    // `count` pieces of sizes[k] bytes, each 64-byte aligned, written to
    // pieces[]; throws std::bad_alloc (nothing is then allocated). The first
    // `packed` pieces are only 8-byte aligned and share their first line
    // with the pointer back to the slab: a piece of up to 56 bytes (a queue
    // node) takes one line instead of two.
    static void allocate(int count, const std::size_t* sizes, void** pieces, int packed = 0);
    // Gives back a piece of any slab, from any thread; null is ignored.
    static void release(void* piece);
    // Bytes the slabs' chunks take from the system (slabs too large for a
    // chunk come from the heap), for accounts of memory in use.
    static std::size_t mapped_bytes();
    // Bytes of the slabs in those chunks that are in use.
    static std::size_t bytes_in_use();
};
