// First-in first-out store of planar multi-channel float audio with a fixed
// capacity in frames, for re-blocking between two block lengths. Requests
// move all their frames or none: one that does not fit moves nothing and
// returns 0. No locking: one thread at a time, or under the owner's lock.
#pragma once

class vellamund_circular_buffer {
public:
    // Channel arrays are zero-filled. A channel count or capacity below 1
    // makes a buffer that accepts nothing. Throws std::bad_alloc when the heap
    // is exhausted.
    vellamund_circular_buffer(int channels, int capacity);
    ~vellamund_circular_buffer();
    vellamund_circular_buffer(const vellamund_circular_buffer&) = delete;
    vellamund_circular_buffer& operator=(const vellamund_circular_buffer&) = delete;

    // Stores n frames of the planar block src (channel c at src[c*n .. c*n+n)).
    // Returns n, or 0 (storing nothing) when src is null, n <= 0 or fewer than
    // n frames are free.
    int write(const float* src, int n);
    // Removes the n oldest frames into the planar block dst. Returns n, or 0
    // (moving nothing) when dst is null, n <= 0 or fewer than n are stored.
    int read(float* dst, int n);
    // Write index minus read index, wrapped: the fill count, except that a
    // full buffer reports 0.
    int available() const;

    int fill_count() const { return fill_count_; }
    int capacity() const { return capacity_; }
    int channels() const { return channels_; }

private:
    float** channel_arrays = nullptr;
    int read_index = 0;
    int write_index = 0;
    int capacity_;
    int fill_count_ = 0;
    int channels_;
};
