#pragma once

#include <cstddef>

// Many buffers of a source-listener pair (queue nodes and their blocks, the
// blocks a source renders) from one aligned allocation instead of one each:
// a room of a hundred people builds some twenty thousand per join, and the
// heap's search for that many aligned blocks cost most of the join. The
// buffers change hands between a listener's sources and its queue nodes, so
// each is given back on its own; the allocation goes with the last.
class vellamund_block_slab {
public:
    // `count` pieces of sizes[k] bytes, each 64-byte aligned, written to
    // pieces[]; throws std::bad_alloc (nothing is then allocated).
    static void allocate(int count, const std::size_t* sizes, void** pieces);
    // Gives back a piece of any slab, from any thread; null is ignored.
    static void release(void* piece);
};
