#pragma once

#include <cstddef>
#include <vector>

// The compact filters of one listener's sources, side by side in one range of
// addresses. The renderer reads every source's filter each block, one source
// after another, and in a large room that stream does not fit the cache: from
// one run of memory it is fetched ahead far better than from wherever the
// heap put each filter among other listeners' (a 32-person 3D room took about
// a quarter less time).
//
// The range is reserved for the slots the room needs and grown with it, so
// that a listener's address space follows its sources; memory is only taken
// as slots are first written. The lowest free slot is handed out first, so a
// room's filters stay packed as people come and go.
class vellamund_filter_arena {
public:
    // Never throws for want of addresses: an arena that could not reserve
    // them has no slots, and its sources keep filters of their own.
    vellamund_filter_arena(std::size_t slot_bytes, int slots);
    ~vellamund_filter_arena();
    vellamund_filter_arena(const vellamund_filter_arena&) = delete;
    vellamund_filter_arena& operator=(const vellamund_filter_arena&) = delete;

    // Room for at least `slots` slots, keeping what the taken ones hold. The
    // range may move: every slot taken before is then `moved_by` bytes
    // further on (0 when it stayed). False, and nothing changed, when the
    // addresses could not be had.
    bool grow(int slots, std::ptrdiff_t& moved_by);
    // The first `slots` slots are about to be taken one after another (a
    // newcomer hears everyone at once): the whole huge pages among them are
    // taken as such, 512 times fewer faults than page by page, where the
    // range allows it. Slots beyond stay page by page, so that no memory is
    // taken for slots that may never be used.
    void expect_taken(int slots);

    // The lowest free slot, zeroed (its memory touched here, not on the audio
    // path), or null when every slot is taken.
    unsigned char* take();
    // Gives back a slot of this arena; anything else is ignored.
    void give_back(const unsigned char* slot);
    bool holds(const unsigned char* p) const;
    std::size_t slot_size() const { return slot_bytes; }
    int free_slots() const;
    int capacity() const { return int(used.size()); }

private:
    unsigned char* base = nullptr;  // first slot, where the reserved range starts
    std::size_t mapping_bytes = 0;
    std::size_t slot_bytes;
    std::vector<unsigned char> used;
    std::size_t touched = 0;  // slots below this have been written
    bool huge_advised = false;
};
