#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/spatial/vellamund_block_slab.h"

namespace {

// Pieces of mixed sizes lie apart, aligned, each writable whole; they are
// given back one by one in any order, the allocation with the last (the
// sanitiser builds catch a piece freed early, twice or never).
TEST(BlockSlab, PiecesAreAlignedApartAndGivenBackOneByOne) {
    const std::size_t sizes[] = {48, 3840, 48, 3840, 1, 4096};
    constexpr int count = 6;
    void* pieces[count] = {};
    vellamund_block_slab::allocate(count, sizes, pieces);
    for (int k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(pieces[k], nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pieces[k]) % 64, 0u);
        std::memset(pieces[k], 0x40 + k, sizes[k]);
    }
    for (int k = 0; k < count; ++k)
        for (int m = 0; m < count; ++m) {
            if (k == m) continue;
            const auto* a = static_cast<const unsigned char*>(pieces[k]);
            const auto* b = static_cast<const unsigned char*>(pieces[m]);
            EXPECT_TRUE(a + sizes[k] <= b || b + sizes[m] <= a) << k << " " << m;
        }
    for (int k = 0; k < count; ++k) {
        const auto* p = static_cast<const unsigned char*>(pieces[k]);
        for (std::size_t i = 0; i < sizes[k]; ++i) ASSERT_EQ(p[i], 0x40 + k) << k << " " << i;
    }
    for (int k : {3, 0, 5, 1, 4, 2}) vellamund_block_slab::release(pieces[k]);
    vellamund_block_slab::release(nullptr);
}

TEST(BlockSlab, ExhaustedHeapThrowsAndHandsOutNothing) {
    const std::size_t sizes[] = {64, 64};
    void* pieces[2] = {nullptr, nullptr};
    dsp_fail_allocation_after(0);
    EXPECT_THROW(vellamund_block_slab::allocate(2, sizes, pieces), std::bad_alloc);
    dsp_fail_allocation_after(-1);
    EXPECT_EQ(pieces[0], nullptr);
    EXPECT_EQ(pieces[1], nullptr);
}

}  // namespace
