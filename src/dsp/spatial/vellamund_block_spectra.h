#pragma once

#include <atomic>

#include "dsp/primitives/vellamund_half_spectrum_fft.h"

// The spectra of one transformed block and the number of listeners' queue
// nodes (or renders) still reading them.
struct vellamund_spectra_slot {
    float* spectra = nullptr;  // 2F floats: spectrum A then spectrum B
    unsigned sequence = 0;
    bool has_b = false;  // spectrum B was made
    mutable std::atomic<int> users{0};
    // Asks the talker for spectrum B up to a few blocks past this one (a
    // listener convolving the talker with both frames needs it).
    void want_b() const;
    std::atomic<unsigned>* b_wanted_until = nullptr;  // the talker's
};

// A talker's blocks transformed once for every listener that renders them
// binaurally: the packed half spectra of the renderer's two frames (the
// previous block, and the previous block's second half followed by this
// block's first half, each zero-padded to F). Blocks are numbered so that a
// listener uses the spectra only when the previous block it rendered is the
// one these were made with. Listeners convolve a talker whose place holds
// still with frame A alone, so spectrum B is made only while some listener
// has asked for it lately; a listener that finds none transforms the block
// itself.
//
// Listeners read the spectra in place: a few slots take turns, and a slot is
// written again only once no listener holds it. When every slot is held (some
// listener is far behind), the block is not shared and listeners transform it
// themselves.
class vellamund_block_spectra {
public:
    vellamund_block_spectra(int frames, int fft_size);
    ~vellamund_block_spectra();
    vellamund_block_spectra(const vellamund_block_spectra&) = delete;
    vellamund_block_spectra& operator=(const vellamund_block_spectra&) = delete;

    // Transforms the next mono block of N samples.
    void transform(const float* block);
    // The slot of the latest block, or null when it could not be shared.
    const vellamund_spectra_slot* get_slot() const { return current; }
    int get_fft_size() const { return fft_size; }
    // Slots some listener still holds (queued blocks or a render under way).
    int slots_in_use() const;

    static constexpr int slot_count = 8;
    // Blocks past the one a listener asked with for which spectrum B is made
    // (and made from the start).
    static constexpr unsigned b_blocks_ahead = 16;

private:
    void free_buffers();

    int frames;
    int fft_size;
    unsigned sequence = 0;
    // Spectrum B is made for blocks up to this number (listeners move it on).
    std::atomic<unsigned> b_wanted_until{0};
    int next_slot = 0;
    float* frame_a = nullptr;  // the previous block, zero-padded
    float* frame_b = nullptr;
    vellamund_spectra_slot slots[slot_count];
    const vellamund_spectra_slot* current = nullptr;
    vellamund_half_spectrum_fft fft;
};
