#include "dsp/spatial/vellamund_block_spectra.h"

#include "dsp/primitives/vellamund_dsp.h"

vellamund_block_spectra::vellamund_block_spectra(int n, int f) : frames(n), fft_size(f), fft(f) {
    try {
        frame_a = dsp_malloc_float(fft_size);
        frame_b = dsp_malloc_float(fft_size);
        for (auto& slot : slots) slot.spectra = dsp_malloc_float(2 * fft_size);
    } catch (...) {
        free_buffers();
        throw;
    }
    dsp_zero(frame_a, fft_size);
    dsp_zero(frame_b, fft_size);
    for (auto& slot : slots) {
        dsp_zero(slot.spectra, 2 * fft_size);
        slot.b_wanted_until = &b_wanted_until;
    }
    b_wanted_until.store(b_blocks_ahead, std::memory_order_relaxed);
}

void vellamund_spectra_slot::want_b() const {
    // Only a hint: a talker that stops too soon costs a listener its own
    // transform, never a wrong one.
    const unsigned until = sequence + vellamund_block_spectra::b_blocks_ahead;
    unsigned now = b_wanted_until->load(std::memory_order_relaxed);
    while (int(until - now) > 0 && !b_wanted_until->compare_exchange_weak(now, until, std::memory_order_relaxed)) {
    }
}

vellamund_block_spectra::~vellamund_block_spectra() { free_buffers(); }

void vellamund_block_spectra::free_buffers() {
    dsp_free(frame_a);
    dsp_free(frame_b);
    for (auto& slot : slots) dsp_free(slot.spectra);
}

int vellamund_block_spectra::slots_in_use() const {
    int held = 0;
    for (const auto& slot : slots)
        if (slot.users.load(std::memory_order_acquire) != 0) ++held;
    return held;
}

// The same steps as the renderer's own transform, so that the spectra are
// bit for bit the ones a listener would compute.
void vellamund_block_spectra::transform(const float* block) {
    const int half = frames / 2;
    dsp_copy(frame_a + half, frame_b, frames - half);
    dsp_copy(block, frame_b + (frames - half), half);
    ++sequence;
    current = nullptr;
    for (int k = 0; k < slot_count; ++k) {
        vellamund_spectra_slot& slot = slots[(next_slot + k) % slot_count];
        // Acquire: the last reader's release comes before these writes.
        if (slot.users.load(std::memory_order_acquire) != 0) continue;
        fft.forward_padded(frame_a, slot.spectra);
        slot.has_b = int(b_wanted_until.load(std::memory_order_relaxed) - sequence) >= 0;
        if (slot.has_b) fft.forward_padded(frame_b, slot.spectra + fft_size);
        slot.sequence = sequence;
        current = &slot;
        next_slot = (next_slot + k + 1) % slot_count;
        break;
    }
    dsp_copy(block, frame_a, frames);
}
