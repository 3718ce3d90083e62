#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "dsp/primitives/vellamund_chunk_heap.h"

namespace {

constexpr std::size_t chunk = vellamund_chunk_heap::chunk_bytes;

// Sizes a participant's buffers come in, and the edges of the classes, of
// the chunks and of the single mappings.
const std::size_t mixed_sizes[] = {1,    63,    64,    65,    1000,   1024,   1025,   1920,     4096,
                                   8200, 15360, 20480, 25088, 317952, 524288, 524289, 3u << 20, (2u << 20) - 64};

// Every block is 64-byte aligned, lies apart from the others and can be
// written whole; given back in any order, the heap's books come back to
// where they were.
TEST(ChunkHeap, BlocksAreAlignedApartAndWholeAtEverySize) {
    const std::size_t in_use = vellamund_chunk_heap::bytes_in_use();
    constexpr int count = int(sizeof mixed_sizes / sizeof mixed_sizes[0]);
    void* blocks[count] = {};
    for (int k = 0; k < count; ++k) {
        SCOPED_TRACE(mixed_sizes[k]);
        blocks[k] = vellamund_chunk_heap::allocate(mixed_sizes[k]);
        ASSERT_NE(blocks[k], nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[k]) % 64, 0u);
        std::memset(blocks[k], 0x20 + k, mixed_sizes[k]);
        EXPECT_GE(vellamund_chunk_heap::bytes_in_use(), in_use + mixed_sizes[k]);
    }
    for (int k = 0; k < count; ++k) {
        const auto* a = static_cast<const unsigned char*>(blocks[k]);
        for (int m = k + 1; m < count; ++m) {
            const auto* b = static_cast<const unsigned char*>(blocks[m]);
            EXPECT_TRUE(a + mixed_sizes[k] <= b || b + mixed_sizes[m] <= a) << k << " " << m;
        }
        for (std::size_t i = 0; i < mixed_sizes[k]; ++i) ASSERT_EQ(a[i], 0x20 + k) << k << " " << i;
    }
    std::mt19937 order(7);
    std::vector<int> indices(count);
    for (int k = 0; k < count; ++k) indices[size_t(k)] = k;
    std::shuffle(indices.begin(), indices.end(), order);
    for (int k : indices) vellamund_chunk_heap::release(blocks[k]);
    EXPECT_EQ(vellamund_chunk_heap::bytes_in_use(), in_use);
    vellamund_chunk_heap::release(nullptr);
}

// A block given back serves the next request of its class, whatever size
// within the class is asked for; a request of another class does not take
// it.
TEST(ChunkHeap, AFreedBlockServesTheNextOfItsClass) {
    struct row {
        std::size_t first, next;
        bool same_class;
    };
    const row rows[] = {
        {64, 1, true},          {4096, 4033, true}, {4096, 4097, false}, {20480, 19000, true},   {20480, 16384, false},
        {317952, 300000, true}, {8200, 9216, true}, {8200, 8192, false}, {524288, 500000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.first << " then " << r.next);
        // Blocks in use on either side keep the first one's chunk from
        // emptying, which would start it afresh.
        void* before = vellamund_chunk_heap::allocate(1);
        void* first = vellamund_chunk_heap::allocate(r.first);
        void* after = vellamund_chunk_heap::allocate(1);
        vellamund_chunk_heap::release(first);
        void* next = vellamund_chunk_heap::allocate(r.next);
        EXPECT_EQ(next == first, r.same_class);
        std::memset(next, 1, r.next);
        vellamund_chunk_heap::release(next);
        vellamund_chunk_heap::release(before);
        vellamund_chunk_heap::release(after);
    }
}

// People come and go: the blocks freed by those who left serve those who
// come, so churn takes nothing more from the system; and once every block
// of a chunk is free the chunk goes back, all but one kept for the next.
TEST(ChunkHeap, ChurnReusesFreedBlocksAndEmptyChunksGoBack) {
    const std::size_t mapped_before = vellamund_chunk_heap::mapped_bytes();
    const std::size_t in_use_before = vellamund_chunk_heap::bytes_in_use();
    // One person's buffers, roughly as a participant has them.
    const std::size_t person[] = {317952, 16384, 16384, 8192, 8192, 20480, 4096, 4096, 1920, 256, 8200, 24576, 15360};
    constexpr int people = 40;  // some 16 MB: several chunks
    std::vector<std::vector<void*>> room(people);
    auto join = [&](int k) {
        for (std::size_t bytes : person) {
            room[size_t(k)].push_back(vellamund_chunk_heap::allocate(bytes));
            std::memset(room[size_t(k)].back(), k, bytes);
        }
    };
    auto leave = [&](int k) {
        for (void* block : room[size_t(k)]) vellamund_chunk_heap::release(block);
        room[size_t(k)].clear();
    };
    auto blocks_in_use = [&] {
        std::vector<void*> all;
        for (const auto& blocks : room) all.insert(all.end(), blocks.begin(), blocks.end());
        std::sort(all.begin(), all.end());
        return all;
    };
    for (int k = 0; k < people; ++k) join(k);
    const std::size_t mapped_full = vellamund_chunk_heap::mapped_bytes();
    const std::vector<void*> memory_full = blocks_in_use();
    EXPECT_GE(mapped_full, mapped_before + 6 * chunk);
    // Every other person leaves and comes back, many times over: the room
    // keeps to the memory it had.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        for (int k = round % 2; k < people; k += 2) leave(k);
        for (int k = round % 2; k < people; k += 2) join(k);
        ASSERT_EQ(vellamund_chunk_heap::mapped_bytes(), mapped_full);
        ASSERT_TRUE(blocks_in_use() == memory_full);
    }
    for (int k = 0; k < people; ++k) leave(k);
    EXPECT_EQ(vellamund_chunk_heap::bytes_in_use(), in_use_before);
    EXPECT_LE(vellamund_chunk_heap::mapped_bytes(), mapped_before + chunk);
}

// The system's refusal reaches the caller as std::bad_alloc, and the books
// stay as they were.
TEST(ChunkHeap, AddressesRefusedThrowAndTakeNothing) {
    const std::size_t mapped = vellamund_chunk_heap::mapped_bytes();
    const std::size_t in_use = vellamund_chunk_heap::bytes_in_use();
    for (std::size_t bytes : {std::size_t(1) << 50, SIZE_MAX / 2, SIZE_MAX - 8}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(vellamund_chunk_heap::allocate(bytes), std::bad_alloc);
    }
    EXPECT_EQ(vellamund_chunk_heap::mapped_bytes(), mapped);
    EXPECT_EQ(vellamund_chunk_heap::bytes_in_use(), in_use);
}

// Joins in several rooms allocate at once on their own threads, and blocks
// are given back by threads other than their own. Each block keeps what
// its owner wrote until it is freed (the thread sanitizer build checks the
// locking as well).
TEST(ChunkHeap, ThreadsAllocateAndFreeEachOthersBlocksAtOnce) {
    const std::size_t in_use = vellamund_chunk_heap::bytes_in_use();
    constexpr int threads = 4;
    constexpr int steps = 3000;
    struct handed {
        unsigned char* block;
        std::size_t bytes;
    };
    std::mutex passing;
    std::vector<handed> passed;  // blocks left for another thread to free
    std::atomic<int> damaged{0};
    auto check_and_free = [&](const handed& h) {
        for (std::size_t i = 0; i < h.bytes; i += 61)
            if (h.block[i] != static_cast<unsigned char>(h.bytes)) ++damaged;
        vellamund_chunk_heap::release(h.block);
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(unsigned(t + 1));
            std::vector<handed> own;
            for (int s = 0; s < steps; ++s) {
                const std::size_t bytes = mixed_sizes[random() % 12] + random() % 200;
                auto* block = static_cast<unsigned char*>(vellamund_chunk_heap::allocate(bytes));
                std::memset(block, static_cast<unsigned char>(bytes), bytes);
                own.push_back({block, bytes});
                if (own.size() > 40 || random() % 3 == 0) {
                    const std::size_t k = random() % own.size();
                    const handed h = own[k];
                    own[k] = own.back();
                    own.pop_back();
                    if (random() % 2 == 0) {
                        std::lock_guard<std::mutex> lock(passing);
                        passed.push_back(h);
                    } else {
                        check_and_free(h);
                    }
                }
                handed other{nullptr, 0};
                {
                    std::lock_guard<std::mutex> lock(passing);
                    if (!passed.empty() && random() % 2 == 0) {
                        other = passed.back();
                        passed.pop_back();
                    }
                }
                if (other.block != nullptr) check_and_free(other);
            }
            for (const handed& h : own) check_and_free(h);
        });
    }
    for (std::thread& w : workers) w.join();
    for (const handed& h : passed) check_and_free(h);
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(vellamund_chunk_heap::bytes_in_use(), in_use);
}

// A block given back twice, or a pointer that never came from here, stops
// the process at once rather than corrupting the lists.
TEST(ChunkHeapDeathTest, GivingBackTwiceStops) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            void* block = vellamund_chunk_heap::allocate(100);
            vellamund_chunk_heap::release(block);
            vellamund_chunk_heap::release(block);
        },
        "given back twice");
    EXPECT_DEATH(
        {
            std::vector<unsigned char> other(4096, 0);
            vellamund_chunk_heap::release(other.data() + 1024);
        },
        "not handed out");
}

}  // namespace
