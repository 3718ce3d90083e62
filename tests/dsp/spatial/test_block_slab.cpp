#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/spatial/vellamund_block_slab.h"

namespace {

// Pieces of mixed sizes lie apart, aligned, each writable whole; they are
// given back one by one in any order, the allocation with the last (the
// sanitiser builds catch a piece freed early, twice or never). Packed pieces
// (the first ones) are pointer-aligned and one of up to 56 bytes takes a
// single line of the slab.
TEST(BlockSlab, PiecesAreAlignedApartAndGivenBackOneByOne) {
    struct layout {
        int packed;
        std::size_t slab_bytes;  // header line, each piece with its pointer back
    };
    const layout layouts[] = {
        {0, 64 + 128 + 128 + 128 + 128 + 3904 + 128 + 4160},
        {3, 64 + 64 + 64 + 128 + 128 + 3904 + 128 + 4160},
    };
    const std::size_t sizes[] = {48, 56, 57, 1, 3840, 48, 4096};
    constexpr int count = 7;
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.packed);
        void* pieces[count] = {};
        const std::size_t in_use = vellamund_block_slab::bytes_in_use();
        vellamund_block_slab::allocate(count, sizes, pieces, l.packed);
        const std::size_t grown = vellamund_block_slab::bytes_in_use() - in_use;
        // Slabs from the heap (sanitiser builds) are not counted.
        if (grown != 0) EXPECT_EQ(grown, l.slab_bytes);
        for (int k = 0; k < count; ++k) {
            SCOPED_TRACE(k);
            ASSERT_NE(pieces[k], nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pieces[k]) % (k < l.packed ? 8 : 64), 0u);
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
        for (int k : {3, 0, 6, 5, 1, 4, 2}) vellamund_block_slab::release(pieces[k]);
        EXPECT_EQ(vellamund_block_slab::bytes_in_use(), in_use);
        vellamund_block_slab::release(nullptr);
    }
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

// Slabs come and go as participants join and leave: a freed slab serves
// the next of its size, so churn takes no more memory from the system, and
// memory whose slabs are all freed goes back to it.
TEST(BlockSlab, ChurnReusesFreedSlabsAndEmptyMemoryGoesBack) {
    const std::size_t before_mapped = vellamund_block_slab::mapped_bytes();
    const std::size_t before_in_use = vellamund_block_slab::bytes_in_use();
    // Three sizes as a room has them: a source's buffers, its nodes, a
    // listener's spare blocks; enough for several chunks.
    const std::size_t sizes[3][3] = {{8192, 1984, 3840}, {48, 48, 3840}, {3840, 3840, 3840}};
    constexpr int slabs = 600;
    std::vector<void*> pieces(3 * slabs);
    auto build = [&] {
        for (int k = 0; k < slabs; ++k) vellamund_block_slab::allocate(3, sizes[k % 3], &pieces[size_t(3 * k)]);
    };
    auto free_all = [&] {
        for (void* piece : pieces) vellamund_block_slab::release(piece);
    };
    build();
    const std::size_t built_mapped = vellamund_block_slab::mapped_bytes();
    if (built_mapped == before_mapped) GTEST_SKIP() << "slabs come from the heap in this build";
    std::size_t payload = 0;
    for (int k = 0; k < slabs; ++k)
        for (std::size_t size : sizes[k % 3]) payload += size;
    EXPECT_GE(vellamund_block_slab::bytes_in_use() - before_in_use, payload);
    // Lines for the headers only: under 10 % beyond the payload.
    EXPECT_LT(double(built_mapped - before_mapped), 1.1 * double(payload) + double(2 << 20));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Half of them go and come back, in another order.
        for (int k = 0; k < slabs; k += 2)
            for (int p = 0; p < 3; ++p) vellamund_block_slab::release(pieces[size_t(3 * k + 2 - p)]);
        for (int k = 0; k < slabs; k += 2) vellamund_block_slab::allocate(3, sizes[k % 3], &pieces[size_t(3 * k)]);
        ASSERT_EQ(vellamund_block_slab::mapped_bytes(), built_mapped);
    }
    free_all();
    EXPECT_EQ(vellamund_block_slab::bytes_in_use(), before_in_use);
    // At most the chunk slabs are carved from stays.
    EXPECT_LE(vellamund_block_slab::mapped_bytes(), before_mapped + (std::size_t(2) << 20));
}

}  // namespace
