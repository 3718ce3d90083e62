#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp/spatial/vellamund_filter_arena.h"

namespace {

constexpr std::size_t kSlotBytes = 4352 * 5;

TEST(FilterArena, HandsOutTheLowestFreeSlotZeroed) {
    vellamund_filter_arena arena(kSlotBytes, 4);
    std::vector<unsigned char*> slots;
    for (int k = 0; k < 4; ++k) slots.push_back(arena.take());
    // Side by side, in order: one run of memory.
    for (int k = 1; k < 4; ++k) EXPECT_EQ(slots[size_t(k)], slots[0] + size_t(k) * kSlotBytes) << k;
    EXPECT_EQ(arena.take(), nullptr);
    EXPECT_EQ(arena.free_slots(), 0);

    // A slot given back comes out again, the lowest first, with nothing of
    // the filter that was there.
    std::memset(slots[1], 0x5a, kSlotBytes);
    std::memset(slots[3], 0x5a, kSlotBytes);
    arena.give_back(slots[3]);
    arena.give_back(slots[1]);
    EXPECT_EQ(arena.free_slots(), 2);
    unsigned char* again = arena.take();
    ASSERT_EQ(again, slots[1]);
    for (std::size_t i = 0; i < kSlotBytes; ++i) ASSERT_EQ(again[i], 0) << i;
    EXPECT_EQ(arena.take(), slots[3]);

    // What is not one of its slots is left alone.
    std::vector<unsigned char> elsewhere(kSlotBytes);
    arena.give_back(elsewhere.data());
    arena.give_back(slots[2] + 64);
    arena.give_back(nullptr);
    EXPECT_EQ(arena.free_slots(), 0);
    EXPECT_TRUE(arena.holds(slots[2]));
    EXPECT_FALSE(arena.holds(slots[2] + 64));
    EXPECT_FALSE(arena.holds(elsewhere.data()));
}

TEST(FilterArena, WithoutSlotsHandsOutNothing) {
    vellamund_filter_arena none(kSlotBytes, 0);
    EXPECT_EQ(none.take(), nullptr);
    EXPECT_EQ(none.free_slots(), 0);
    EXPECT_FALSE(none.holds(nullptr));
}

// Grown for a larger room, the arena keeps what its taken slots hold (where
// they moved, if they did) and hands out the new slots after them.
TEST(FilterArena, GrowsKeepingWhatItsSlotsHold) {
    vellamund_filter_arena arena(kSlotBytes, 0);
    EXPECT_EQ(arena.take(), nullptr);
    std::ptrdiff_t moved_by = 0;
    ASSERT_TRUE(arena.grow(2, moved_by));
    EXPECT_EQ(moved_by, 0);
    std::vector<unsigned char*> slots = {arena.take(), arena.take()};
    ASSERT_NE(slots[1], nullptr);
    std::memset(slots[0], 0x11, kSlotBytes);
    std::memset(slots[1], 0x22, kSlotBytes);
    EXPECT_EQ(arena.take(), nullptr);

    for (int capacity : {3, 40, 400}) {
        SCOPED_TRACE(capacity);
        ASSERT_TRUE(arena.grow(capacity, moved_by));
        for (auto& slot : slots) slot += moved_by;
        EXPECT_EQ(arena.capacity(), capacity);
        EXPECT_TRUE(arena.holds(slots[0]));
        for (std::size_t i = 0; i < kSlotBytes; ++i) {
            ASSERT_EQ(slots[0][i], 0x11) << i;
            ASSERT_EQ(slots[1][i], 0x22) << i;
        }
        unsigned char* next = arena.take();
        EXPECT_EQ(next, slots[0] + slots.size() * kSlotBytes);
        std::memset(next, 0x33, kSlotBytes);
        arena.give_back(next);
    }
    // Smaller than it is: nothing changes.
    ASSERT_TRUE(arena.grow(5, moved_by));
    EXPECT_EQ(moved_by, 0);
    EXPECT_EQ(arena.capacity(), 400);
}

// Slots expected to be taken together (a newcomer's whole room) may lie in
// huge pages: they still come out zeroed and side by side, and keep what
// they hold when the arena grows on; slots written before are left as they
// are.
TEST(FilterArena, SlotsExpectedTogetherAreZeroedAndKeptThroughGrowth) {
    for (int written_before : {0, 30}) {
        SCOPED_TRACE(written_before);
        vellamund_filter_arena arena(kSlotBytes, 0);
        std::ptrdiff_t moved_by = 0;
        ASSERT_TRUE(arena.grow(200, moved_by));
        std::vector<unsigned char*> slots;
        for (int k = 0; k < written_before; ++k) {
            slots.push_back(arena.take());
            std::memset(slots.back(), 0x40 + k % 7, kSlotBytes);
        }
        arena.expect_taken(200);
        for (int k = written_before; k < 200; ++k) {
            unsigned char* slot = arena.take();
            ASSERT_NE(slot, nullptr);
            // Side by side with those before.
            if (!slots.empty()) {
                ASSERT_EQ(slot, slots[0] + size_t(k) * kSlotBytes);
            }
            slots.push_back(slot);
            for (std::size_t i = 0; i < kSlotBytes; i += 61) ASSERT_EQ(slot[i], 0) << k << " " << i;
            std::memset(slot, 0x40 + k % 7, kSlotBytes);
        }
        EXPECT_EQ(arena.take(), nullptr);
        ASSERT_TRUE(arena.grow(450, moved_by));
        for (int k = 0; k < 200; ++k) {
            const unsigned char* slot = slots[size_t(k)] + moved_by;
            for (std::size_t i = 0; i < kSlotBytes; i += 61) ASSERT_EQ(slot[i], 0x40 + k % 7) << k << " " << i;
        }
        EXPECT_EQ(arena.take(), slots[0] + moved_by + 200 * kSlotBytes);
    }
}

}  // namespace
