/*
 * Keeps each channel in its own zero-filled array of capacity_ floats and copies planar blocks in
 * and out with memcpy, wrapping at the array's end. write moves write_index and read moves
 * read_index, each modulo the capacity. fill_count_ alone tells a full buffer from an empty one,
 * because the two indices are equal in both states.
 */
#include "dsp/primitives/vellamund_circular_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

vellamund_circular_buffer::vellamund_circular_buffer(int channels, int capacity)
    : capacity_(capacity > 0 ? capacity : 0), channels_(channels > 0 ? channels : 0) {
    // If either size is below 1, both become 0. A zero capacity then never reaches the modulo in
    // write or read: both return 0 first, since no n > 0 fits.
    if (channels_ == 0 || capacity_ == 0) {
        capacity_ = 0;
        channels_ = 0;
        return;
    }
    // An exhausted heap throws, as the aligned allocator does: a buffer that
    // silently holds nothing would swallow its owner's audio for good.
    channel_arrays = static_cast<float**>(std::calloc(static_cast<size_t>(channels_), sizeof(float*)));
    if (!channel_arrays) throw std::bad_alloc();
    for (int c = 0; c < channels_; ++c) {
        channel_arrays[c] = static_cast<float*>(std::calloc(static_cast<size_t>(capacity_), sizeof(float)));
        // A constructor that throws gets no destructor call, so the channels already allocated are
        // freed here before throwing.
        if (!channel_arrays[c]) {
            for (int k = 0; k < c; ++k) std::free(channel_arrays[k]);
            std::free(channel_arrays);
            channel_arrays = nullptr;
            throw std::bad_alloc();
        }
    }
}

vellamund_circular_buffer::~vellamund_circular_buffer() {
    if (channel_arrays) {
        for (int c = 0; c < channels_; ++c) std::free(channel_arrays[c]);
        std::free(channel_arrays);
        channel_arrays = nullptr;
    }
}

int vellamund_circular_buffer::write(const float* src, int n) {
    if (!src || n <= 0 || capacity_ - fill_count_ < n) return 0;
    // Copy in at most two runs per channel: up to the end of the array, then
    // from its start.
    const int first = n < capacity_ - write_index ? n : capacity_ - write_index;
    for (int c = 0; c < channels_; ++c) {
        const float* in = src + static_cast<size_t>(c) * n;
        float* ring = channel_arrays[c];
        std::memcpy(ring + write_index, in, sizeof(float) * first);
        std::memcpy(ring, in + first, sizeof(float) * (n - first));
    }
    write_index = (write_index + n) % capacity_;
    fill_count_ += n;
    return n;
}

int vellamund_circular_buffer::read(float* dst, int n) {
    if (!dst || n <= 0 || fill_count_ < n) return 0;
    const int first = n < capacity_ - read_index ? n : capacity_ - read_index;
    for (int c = 0; c < channels_; ++c) {
        float* out = dst + static_cast<size_t>(c) * n;
        const float* ring = channel_arrays[c];
        std::memcpy(out, ring + read_index, sizeof(float) * first);
        std::memcpy(out + first, ring, sizeof(float) * (n - first));
    }
    read_index = (read_index + n) % capacity_;
    fill_count_ -= n;
    return n;
}

int vellamund_circular_buffer::available() const {
    // Equal indices give 0 whether the buffer is empty or full; fill_count() tells the two apart.
    const int difference = write_index - read_index;
    return difference < 0 ? difference + capacity_ : difference;
}
