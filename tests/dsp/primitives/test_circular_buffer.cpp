/*
 * Tests a planar multi-channel float ring buffer whose reads and writes move a whole request or
 * nothing. The cases check that the full capacity is usable, that data wraps past the end in
 * order, and that channels stay in separate blocks. They also check that null pointers, negative
 * counts and zero sizes leave the stored data untouched. fill_count gives the frames stored and
 * available the free space.
 */
#include "dsp/primitives/vellamund_circular_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Returns n consecutive floats starting at start.
std::vector<float> ramp(int n, float start) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

}  // namespace

TEST(circular_buffer, fills_to_exact_capacity_and_reads_in_order) {
    vellamund_circular_buffer b(1, 8);
    const auto in = ramp(8, 1);
    EXPECT_EQ(b.write(in.data(), 8), 8);
    EXPECT_EQ(b.fill_count(), 8);
    const float one = 9;
    // A write into a full buffer stores nothing and returns 0.
    EXPECT_EQ(b.write(&one, 1), 0);  // full: nothing stored
    EXPECT_EQ(b.available(), 0);     // indices meet when full
    std::vector<float> out(8, -1);
    EXPECT_EQ(b.read(out.data(), 8), 8);
    EXPECT_EQ(out, in);
    EXPECT_EQ(b.fill_count(), 0);
}

TEST(circular_buffer, wraps_around_the_end) {
    vellamund_circular_buffer b(1, 8);
    std::vector<float> out(8);
    EXPECT_EQ(b.write(ramp(5, 0).data(), 5), 5);
    EXPECT_EQ(b.read(out.data(), 3), 3);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), ramp(3, 0));
    EXPECT_EQ(b.write(ramp(6, 5).data(), 6), 6);  // write index wraps to 5 + 6 - 8 = 3
    EXPECT_EQ(b.available(), 0);                  // full again
    EXPECT_EQ(b.read(out.data(), 8), 8);
    // The first three values were read earlier, so the output runs 3..10.
    EXPECT_EQ(out, ramp(8, 3));
}

TEST(circular_buffer, requests_move_everything_or_nothing) {
    struct step {
        bool write;
        int n;
        int result;
        int fill_after;
    };
    // Capacity 8: a read of 4 with 3 stored fails and changes nothing.
    const step steps[] = {{true, 3, 3, 3}, {false, 4, 0, 3}, {false, 3, 3, 0}, {false, 1, 0, 0},
                          {true, 0, 0, 0}, {true, 9, 0, 0},  {true, 8, 8, 8},  {false, 0, 0, 8}};
    vellamund_circular_buffer b(1, 8);
    std::vector<float> data(16);
    float next_in = 0, next_out = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << (s.write ? "write " : "read ") << s.n);
        if (s.write) {
            const auto in = ramp(s.n, next_in);
            // The zero-length write gets a real pointer, so only the count decides the result, not
            // the null check.
            EXPECT_EQ(b.write(s.n ? in.data() : data.data(), s.n), s.result);
            if (s.result) next_in += s.n;
        } else {
            std::fill(data.begin(), data.end(), -1.0f);
            EXPECT_EQ(b.read(data.data(), s.n), s.result);
            for (int i = 0; i < s.result; ++i) EXPECT_EQ(data[i], next_out++);
            // A refused read leaves the destination untouched.
            if (!s.result) {
                EXPECT_EQ(data[0], -1.0f);
            }
        }
        EXPECT_EQ(b.fill_count(), s.fill_after);
    }
}

TEST(circular_buffer, planar_channels_keep_their_layout) {
    vellamund_circular_buffer b(2, 5);
    // Input is planar: all frames of channel a, then all frames of channel b.
    const float in[4] = {10, 11, 20, 21};  // a0 a1 b0 b1
    EXPECT_EQ(b.write(in, 2), 2);
    const float more[6] = {12, 13, 14, 22, 23, 24};
    EXPECT_EQ(b.write(more, 3), 3);
    float first[4];
    EXPECT_EQ(b.read(first, 2), 2);
    const float want_first[4] = {10, 11, 20, 21};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first[i], want_first[i]);
    // Wrap in both channels at once.
    const float wrap[4] = {15, 16, 25, 26};
    EXPECT_EQ(b.write(wrap, 2), 2);
    float rest[10];
    // Capacity 5: after reading 2, the next write of 2 wraps to slots 0 and 1. The read returns
    // five frames of channel a, then five of channel b.
    EXPECT_EQ(b.read(rest, 5), 5);
    const float want_rest[10] = {12, 13, 14, 15, 16, 22, 23, 24, 25, 26};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rest[i], want_rest[i]);
}

TEST(circular_buffer, null_buffers_and_degenerate_sizes_change_nothing) {
    vellamund_circular_buffer b(1, 4);
    const float in[2] = {1, 2};
    ASSERT_EQ(b.write(in, 2), 2);
    // Null pointers and negative counts return 0 and keep the two stored frames.
    EXPECT_EQ(b.write(nullptr, 1), 0);
    EXPECT_EQ(b.read(nullptr, 1), 0);
    EXPECT_EQ(b.write(in, -1), 0);
    EXPECT_EQ(b.read(nullptr, -1), 0);
    EXPECT_EQ(b.fill_count(), 2);
    float out[2];
    EXPECT_EQ(b.read(out, 2), 2);
    EXPECT_EQ(out[1], 2);

    // With zero channels and zero capacity, every call returns 0.
    vellamund_circular_buffer empty(0, 0);
    EXPECT_EQ(empty.write(in, 1), 0);
    EXPECT_EQ(empty.read(out, 1), 0);
    EXPECT_EQ(empty.available(), 0);
}
