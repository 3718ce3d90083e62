/*
 * Turns a stereo stream of N-frame calls into loudspeaker output. An input FIFO gathers 1024-frame
 * blocks, and each block is split into left and right sides and one centre signal by 2048-point
 * spectral analysis of sqrt-Hann frames at hop 512. The sides go through a two-partition
 * convolution with four filters picked by the listener's half-span angle, and the centre, held
 * back one block, is added to both channels. Finished blocks wait in an output FIFO prefilled with
 * zeros. init allocates everything and calls reset; process drives process_block, which runs
 * split_centre, the convolution and mix_centre in that order.
 */
#include "dsp/spatial/vellamund_speaker_processor.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dsp/spatial/vellamund_spatial_settings.h"
#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/primitives/vellamund_circular_buffer.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "vellamund.h"
#include "base/vellamund_constants.h"

namespace {
// Processing block length. The centre split runs two frame streams of this length offset by hop,
// and each frame is analysed with a transform twice its length.
constexpr int block_frames = 1024;
constexpr int hop = 512;
constexpr int transform = 2048;
constexpr float centre_gain = 1.15f;
constexpr float side_gain = 1.08f;

struct centre_point {
    float re, im;
};

// The point of the segment L..R nearest the origin. Vertical and horizontal
// segments keep their perpendicular foot unclamped, as the engine always has;
// otherwise the foot is found in parametric form (no slope, so no division by
// zero or overflow for nearly vertical or horizontal segments) and outside
// the segment the endpoint of smaller magnitude is taken.
centre_point centre_of(float lr, float li, float rr, float ri) {
    const float dx = lr - rr;
    const float dy = li - ri;
    // Both ends are equal, so the segment is that one point.
    if (dx == 0.0f && dy == 0.0f) return {lr, li};
    if (dx == 0.0f) return {lr, 0.0f};
    if (dy == 0.0f) return {0.0f, li};
    const double ddx = dx, ddy = dy;
    // s places the foot at L - s(L - R), and minimising its squared length gives s = (L·d)/(d·d)
    // with d = L - R. Example: L = (2, 0), R = (0, 2) gives d = (2, -2), s = 4 / 8 = 0.5 and the
    // foot (1, 1).
    const double s = (double(lr) * ddx + double(li) * ddy) / (ddx * ddx + ddy * ddy);
    if (s >= 0.0 && s <= 1.0) return {float(lr - s * ddx), float(li - s * ddy)};
    // The foot lies outside the segment. Example: L = (1, 1), R = (2, 3) gives s = -0.6, and since
    // |L|² = 2 is below |R|² = 13, L is taken; on a tie R is returned.
    const float left_magnitude = lr * lr + li * li;
    const float right_magnitude = rr * rr + ri * ri;
    if (right_magnitude > left_magnitude) return {lr, li};
    return {rr, ri};
}
}  // namespace

// Works on full complex spectra of `transform` bins. Each bin's centre is the point of its
// left-right segment nearest the origin; it is written to centre and then taken out of both
// channels, so they keep only what differs.
void dsp_extract_centre(dsp_complex* left, dsp_complex* right, dsp_complex* centre) {
    for (int k = 0; k < transform; ++k) {
        const centre_point c = centre_of(left[k].re, left[k].im, right[k].re, right[k].im);
        centre[k].re = c.re;
        centre[k].im = c.im;
    }
    // Bin 0 uses the plain mean instead, so after the subtraction its left and right hold (L - R)
    // / 2 and (R - L) / 2.
    centre[0].re = (left[0].re + right[0].re) / 2.0f;
    centre[0].im = (left[0].im + right[0].im) / 2.0f;
    for (int k = 0; k < transform; ++k) {
        left[k].re -= centre[k].re;
        left[k].im -= centre[k].im;
        right[k].re -= centre[k].re;
        right[k].im -= centre[k].im;
    }
}

// Does the same on packed half spectra of n floats: index 0 holds DC, index half holds Nyquist,
// and bin k has its real part at k and its imaginary part at k + half.
void dsp_extract_centre_half_spectrum(float* left, float* right, float* centre, int n) {
    const int half = n / 2;
    // bin 0 holds DC (mean of the channels) and Nyquist (a real bin).
    const float dc = (left[0] + right[0]) / 2.0f;
    // With both imaginary parts zero, centre_of gives 0 for Nyquist unless the two values are
    // equal, in which case it gives that value; for example, 3 and 1 give 0.
    const centre_point nyquist = centre_of(left[half], 0.0f, right[half], 0.0f);
    for (int k = 1; k < half; ++k) {
        const centre_point c = centre_of(left[k], left[k + half], right[k], right[k + half]);
        centre[k] = c.re;
        centre[k + half] = c.im;
    }
    centre[0] = dc;
    centre[half] = nyquist.re;
    for (int k = 0; k < n; ++k) {
        left[k] -= centre[k];
        right[k] -= centre[k];
    }
}

// Worked numbers: N = 480 gives gcd 32 and 992 frames of prefill, N = 960 gives 1024 - 64 = 960, N
// = 512 gives 512, and N = 1024 needs none.
int vellamund_speaker_processor::output_prefill(int n) {
    // Blocks of 1024 leave as soon as complete while N frames are read per
    // call; the FIFO runs lowest just before a block completes, short by
    // (k N mod 1024) frames, which is at most 1024 - gcd(N, 1024).
    return n % block_frames == 0 ? 0 : block_frames - std::gcd(n, block_frames);
}

int vellamund_speaker_processor::tail_blocks(int n) {
    // input FIFO, half-frame offset, analysis frame, filter length, the
    // centre's extra block and the output prefill
    const int samples = block_frames + hop + block_frames + transform + block_frames + output_prefill(n);
    // The number of calls needed to flush the chain, rounded up, plus one. For N = 480 the stages
    // sum to 1024 + 512 + 1024 + 2048 + 1024 + 992 = 6624 samples, which is 14 calls, so the
    // result is 15.
    return (samples + n - 1) / n + 1;
}

// Takes the loudspeaker filter spectra prepared in the settings; they must be prepared before
// process runs, because process_block reads spectra->filters.
vellamund_speaker_processor::vellamund_speaker_processor(int n, vellamund_listener_controls* listener,
                                                         const vellamund_spatial_settings* settings)
    : listener_settings(listener), spectra(vellamund_speaker_filter_spectra_of(settings)) {
    // An exhausted heap part-way leaves nothing behind.
    try {
        init(n);
    } catch (...) {
        release();
        throw;
    }
}

// Same as above, but with a prepared set passed in directly.
vellamund_speaker_processor::vellamund_speaker_processor(int n, vellamund_listener_controls* listener,
                                                         const vellamund_speaker_filter_spectra* prepared)
    : listener_settings(listener), spectra(prepared) {
    // An exhausted heap part-way leaves nothing behind.
    try {
        init(n);
    } catch (...) {
        release();
        throw;
    }
}

// Sizes the buffers: side and analysis spectra of 2048 floats, and delay lines of two channels by
// two slots of 2048. The three-part accumulators and decompositions hold left, right and centre,
// and each FIFO holds 2048 frames of two channels. reset then sets the starting state.
void vellamund_speaker_processor::init(int n) {
    frames = n;
    auto zeroed = [](int count) {
        float* p = dsp_malloc_float(count);
        dsp_zero(p, count);
        return p;
    };
    side_spectrum_left = zeroed(transform);
    side_spectrum_right = zeroed(transform);
    filter_output = zeroed(2 * transform);
    delay_lines = zeroed(2 * 2 * transform);
    ring_index = 0;
    fft = new vellamund_half_spectrum_fft(transform);
    analysis_left = zeroed(transform);
    analysis_right = zeroed(transform);
    centre_spectrum = zeroed(transform);
    half_accumulators = zeroed(3 * transform);
    block_accumulators = zeroed(3 * transform);
    window = zeroed(block_frames);
    synthesis_window = zeroed(block_frames);
    // The analysis window is the square root of a periodic Hann, and the synthesis window is the
    // same with 1/2048 folded in. Their product is therefore a Hann, whose copies at hop 512 sum
    // to one.
    for (int i = 0; i < block_frames; ++i) {
        window[i] = std::sqrt(0.5f * (1.0f - std::cos(2.0f * vellamund_pi_f * float(i) / float(block_frames))));
        synthesis_window[i] = window[i] / float(transform);
    }
    centre = zeroed(2 * block_frames);
    half_frame = zeroed(2 * block_frames);
    previous_block = zeroed(2 * block_frames);
    previous_decomposition = zeroed(3 * block_frames);
    half_decomposition = zeroed(3 * block_frames);
    current_decomposition = zeroed(3 * block_frames);
    inverse_scratch = zeroed(transform);
    input_fifo = new vellamund_circular_buffer(2, 2 * block_frames);
    output_fifo = new vellamund_circular_buffer(2, 2 * block_frames);
    block = zeroed(2 * block_frames);
    reset();
}

vellamund_speaker_processor::~vellamund_speaker_processor() { release(); }

// Frees every buffer and object that init allocates; called by the destructor and by a constructor
// whose init threw.
void vellamund_speaker_processor::release() {
    for (float* p :
         {side_spectrum_left, side_spectrum_right, filter_output, delay_lines, analysis_left, analysis_right,
          centre_spectrum, half_accumulators, block_accumulators, window, synthesis_window, centre, half_frame,
          previous_block, previous_decomposition, half_decomposition, current_decomposition, inverse_scratch, block})
        dsp_free(p);
    delete fft;
    delete input_fifo;
    delete output_fifo;
}

// Clears all carried state: convolution tails, both delay-line slots, analysis tails, the
// held-back centre and the previous frame. The windows and filters are left as they are.
void vellamund_speaker_processor::reset() {
    dsp_zero(filter_output, 2 * transform);
    dsp_zero(delay_lines, 4 * transform);
    ring_index = 0;
    dsp_zero(half_accumulators, 3 * transform);
    dsp_zero(block_accumulators, 3 * transform);
    dsp_zero(centre, 2 * block_frames);
    dsp_zero(half_frame, 2 * block_frames);
    dsp_zero(previous_block, 2 * block_frames);
    dsp_zero(previous_decomposition, 3 * block_frames);
    dsp_zero(block, 2 * block_frames);
    // Empty both FIFOs (reads move whole requests only).
    while (input_fifo->read(block, 1) == 1) {
    }
    while (output_fifo->read(block, 1) == 1) {
    }
    // Draining reads frames into block, so it is zeroed again before it serves as the source of
    // the prefill.
    dsp_zero(block, 2 * block_frames);
    // The zero prefill keeps output reads of N from running short before the first block
    // completes; for example, N = 480 starts with 992 frames.
    const int prefill = output_prefill(frames);
    if (prefill > 0) output_fifo->write(block, prefill);
}

void vellamund_speaker_processor::process(const float* in, float* out) {
    // At most one block is processed per call. With N = 480, the third call completes the first
    // block, after the first two reads have left 32 frames of prefill.
    input_fifo->write(in, frames);
    if (input_fifo->read(block, block_frames) == block_frames) {
        process_block(block);
        output_fifo->write(block, block_frames);
    }
    // Falls back to silence when fewer than N frames are waiting.
    if (output_fifo->read(out, frames) != frames) dsp_zero(out, 2 * frames);
}

void vellamund_speaker_processor::process_block(float* data) {
    // The angle selects one filter set, and out-of-range controls are clamped to the table.
    const int angle = std::clamp(listener_settings->get_control(VLM_CONTROL_HALF_SPAN_ANGLE), 0,
                                 vellamund_spatial_tables::speaker_entries - 1);
    // The centre is taken out first, so data then holds only the two sides, and only these go
    // through the filters.
    split_centre(data);

    fft->forward(data, block_frames, side_spectrum_left);
    fft->forward(data + block_frames, block_frames, side_spectrum_right);
    // Uniformly partitioned convolution: filters 0 and 2 feed the left line from the left and
    // right sides, 1 and 3 feed the right line, and partition j of each lands in slot (j +
    // ring_index) % 2. With ring_index 0, partition 0 goes to slot 0, which is output now, and
    // partition 1 goes to slot 1, which the next block adds its partition 0 to and then outputs.
    for (int j = 0; j < 2; ++j) {
        const size_t slot = size_t((j + ring_index) % 2) * transform;
        const size_t part = size_t(j) * transform;
        float* left_line = delay_lines + slot;
        float* right_line = delay_lines + 2 * transform + slot;
        dsp_add_product_half_spectrum(side_spectrum_left, spectra->filters[0][angle] + part, left_line, transform);
        dsp_add_product_half_spectrum(side_spectrum_right, spectra->filters[2][angle] + part, left_line, transform);
        dsp_add_product_half_spectrum(side_spectrum_left, spectra->filters[1][angle] + part, right_line, transform);
        dsp_add_product_half_spectrum(side_spectrum_right, spectra->filters[3][angle] + part, right_line, transform);
    }
    const size_t current = size_t(ring_index) * transform;
    // Each line's slot is turned back into 2048 samples and added onto the tail kept from earlier
    // blocks. The first 1024 samples are this block's output, and the rest shifts down to overlap
    // the next block.
    fft->inverse_add(delay_lines + current, filter_output);
    fft->inverse_add(delay_lines + 2 * transform + current, filter_output + transform);
    dsp_copy(filter_output, data, block_frames);
    dsp_copy(filter_output + transform, data + block_frames, block_frames);
    dsp_shift_left(filter_output, block_frames, transform);
    dsp_shift_left(filter_output + transform, block_frames, transform);
    // The slot just output is cleared before the next block adds its partition 1 to it.
    dsp_zero(delay_lines + current, transform);
    dsp_zero(delay_lines + 2 * transform + current, transform);
    ring_index = (ring_index + 1) % 2;

    mix_centre(data);
}

// Splits a planar block (left at 0..1023, right at 1024..2047): data ends up holding the two
// sides, and the centre goes to the second half of the centre buffer. The output lags the input by
// hop samples, because the current frame's second half waits for the next block.
void vellamund_speaker_processor::split_centre(float* data) {
    for (int c = 0; c < 2; ++c) {
        // The half frame is the previous block's second half followed by this block's first half.
        // The previous block is read before it is overwritten, and it is saved before
        // decompose_frame windows data in place.
        float* h = half_frame + c * block_frames;
        dsp_copy(previous_block + c * block_frames + hop, h, hop);
        dsp_copy(data + c * block_frames, previous_block + c * block_frames, block_frames);
        dsp_copy(data + c * block_frames, h + hop, hop);
    }
    decompose_frame(block_accumulators, data, current_decomposition);
    decompose_frame(half_accumulators, half_frame, half_decomposition);
    // Overlap-add with hop 512: outputs 0, 1 are the block's channels (the
    // sides), output 2 the second half of the centre buffer.
    float* outputs[3] = {data, data + block_frames, centre + block_frames};
    // Each output half sums the two frames covering it. The first half comes from the previous
    // frame's second half plus the half frame's first half; the second half comes from the half
    // frame's second half plus this frame's first half.
    for (int part = 0; part < 3; ++part) {
        const float* previous = previous_decomposition + part * block_frames;
        const float* halfway = half_decomposition + part * block_frames;
        const float* current_part = current_decomposition + part * block_frames;
        dsp_add(previous + hop, halfway, outputs[part], hop);
        dsp_add(halfway + hop, current_part, outputs[part] + hop, hop);
    }
    // This frame's second half waits here to complete the next block's first half.
    dsp_copy(current_decomposition, previous_decomposition, 3 * block_frames);
}

// Windows a two-channel frame in place and splits its spectra into left side, right side and
// centre. Each part is inverse-transformed into its stream's 2048-sample accumulator; the first
// 1024 samples, windowed again, go to decomposition, and the rest carry into that stream's next
// frame.
void vellamund_speaker_processor::decompose_frame(float* accumulators, float* frame, float* decomposition) {
    dsp_multiply_in_place(window, frame, block_frames);
    dsp_multiply_in_place(window, frame + block_frames, block_frames);
    fft->forward(frame, block_frames, analysis_left);
    fft->forward(frame + block_frames, block_frames, analysis_right);
    dsp_extract_centre_half_spectrum(analysis_left, analysis_right, centre_spectrum, transform);
    const float* parts[3] = {analysis_left, analysis_right, centre_spectrum};
    for (int part = 0; part < 3; ++part) {
        float* acc = accumulators + part * transform;
        fft->inverse_add(parts[part], acc);
        dsp_copy(acc, decomposition + part * block_frames, block_frames);
        dsp_shift_left(acc, block_frames, transform);
        dsp_multiply_in_place(synthesis_window, decomposition + part * block_frames, block_frames);
    }
}

// The centre added now is the one split_centre stored during the previous block. The shift moves
// this block's centre into the first half for the next call, so the centre reaches the output one
// block later than the sides it was split from.
void vellamund_speaker_processor::mix_centre(float* data) {
    dsp_multiply_scalar_in_place(centre, centre_gain, 2 * block_frames);
    dsp_multiply_scalar_in_place(data, side_gain, 2 * block_frames);
    dsp_add_in_place(centre, data, block_frames);
    dsp_add_in_place(centre, data + block_frames, block_frames);
    dsp_shift_left(centre, block_frames, 2 * block_frames);
}
