#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/spatial/vellamund_binaural_renderer_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dsp/spatial/vellamund_block_spectra.h"
#include "dsp/spatial/vellamund_shared_block.h"
#include "dsp/spatial/vellamund_spatial_settings.h"
#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "vellamund.h"

using namespace vellamund_spatial_tables;

namespace {
// A two-channel source is rendered from the sum of its channels at -3 dB each,
// which is the first channel at +3 dB when the channels match.
constexpr float stereo_to_mono = 0.70710677f;
constexpr float cell_step = 0.06666667f;   // 1/15 degree
constexpr float ring_step = 0.033333335f;  // 1/30 degree
constexpr float least_weight = 0.01f;

// Sixteen bins to a group of the interleaved and compact filters.
constexpr int lane_count = 16;
// Bytes of one group's words (both ears) and of its scales.
constexpr int group_bytes = 2 * lane_count * 4;
constexpr int scale_bytes = 2 * 4;

// Where bin c of a packed half spectrum of n floats sits in a partition of
// the interleaved filter (real part; the imaginary part is 16 floats later).
inline int interleaved_bin(int c) { return (c / lane_count) * 4 * lane_count + c % lane_count; }

}  // namespace

int dsp_interleaved_partition_floats(int n) { return (n / 2 + lane_count - 1) / lane_count * 4 * lane_count; }

void dsp_interleave_binaural_filter(const float* left, const float* right, float* dst, int count, int n) {
    const int half = n / 2;
    const size_t stride = size_t(dsp_interleaved_partition_floats(n));
    for (int j = 0; j < count; ++j) {
        const float* l = left + size_t(j) * size_t(n);
        const float* r = right + size_t(j) * size_t(n);
        float* d = dst + size_t(j) * stride;
        for (int c = 0; c < half; ++c) {
            const int at = interleaved_bin(c);
            d[at] = l[c];
            d[at + lane_count] = l[c + half];
            d[at + 2 * lane_count] = r[c];
            d[at + 3 * lane_count] = r[c + half];
        }
    }
}

void dsp_add_products_binaural_sources(const vellamund_binaural_term* terms, int count, size_t filter_offset,
                                       float* a_left, float* a_right, float* b_left, float* b_right, int n) {
    VLM_KERNELS(binaural_kernels)
        .add_products_sources(terms, count, filter_offset, a_left, a_right, b_left, b_right, n);
}

int dsp_compact_partition_bytes(int n) {
    const int groups = (n / 2 + lane_count - 1) / lane_count;
    return (groups * (group_bytes + scale_bytes) + 63) / 64 * 64;
}

void dsp_compact_binaural_filter(const float* left, const float* right, unsigned char* dst, int count, int n) {
    VLM_KERNELS(binaural_kernels).compact_filter(left, right, dst, count, n);
}

void dsp_add_products_binaural_compact(const vellamund_binaural_compact_term* terms, int count, size_t filter_offset,
                                       float* a_left, float* a_right, float* b_left, float* b_right, int n) {
    VLM_KERNELS(binaural_kernels)
        .add_products_compact(terms, count, filter_offset, 1, 0, a_left, a_right, b_left, b_right, n);
}

void dsp_add_products_binaural_compact_single(const vellamund_binaural_compact_term* terms, int count,
                                              size_t filter_offset, float* left, float* right, int n) {
    VLM_KERNELS(binaural_kernels).add_products_compact_single(terms, count, filter_offset, 1, 0, left, right, n);
}

void dsp_add_products_binaural_compact_lines(const vellamund_binaural_compact_term* terms, int count, int partitions,
                                             int first, float* a_left, float* a_right, float* b_left, float* b_right,
                                             int n) {
    VLM_KERNELS(binaural_kernels)
        .add_products_compact(terms, count, 0, partitions, first, a_left, a_right, b_left, b_right, n);
}

void dsp_add_products_binaural_compact_single_lines(const vellamund_binaural_compact_term* terms, int count,
                                                    int partitions, int first, float* left, float* right, int n) {
    VLM_KERNELS(binaural_kernels).add_products_compact_single(terms, count, 0, partitions, first, left, right, n);
}

vellamund_binaural_renderer::vellamund_binaural_renderer(vellamund_listener_controls* listener,
                                                         const vellamund_spatial_settings* settings, int n)
    : spectra(vellamund_hrtf_spectra_of(settings)), listener_settings(listener) {
    // An exhausted heap part-way leaves nothing behind.
    try {
        init(n);
    } catch (...) {
        release();
        throw;
    }
}

vellamund_binaural_renderer::vellamund_binaural_renderer(vellamund_listener_controls* listener,
                                                         const vellamund_hrtf_spectra* prepared, int n)
    : spectra(prepared), listener_settings(listener) {
    // An exhausted heap part-way leaves nothing behind.
    try {
        init(n);
    } catch (...) {
        release();
        throw;
    }
}

void vellamund_binaural_renderer::init(int n) {
    frames = n;
    fft_size = spectra->fft_size;
    partition_count = spectra->partition_count;
    partition_floats = spectra->partition_floats;
    const int line_floats = partition_count * partition_floats;
    for (auto& line : delay_lines) {
        line = dsp_malloc_float(line_floats);
        dsp_zero(line, line_floats);
    }
    for (auto& frame : output_frames) {
        frame = dsp_malloc_float(fft_size);
        dsp_zero(frame, fft_size);
    }
    ring_index = 0;
    left_filter = dsp_malloc_float(line_floats);
    right_filter = dsp_malloc_float(line_floats);
    silence = dsp_malloc_float(frames);
    mono = dsp_malloc_float(frames);
    scaled = dsp_malloc_float(frames);
    padded = dsp_malloc_float(fft_size);
    dsp_zero(padded, fft_size);
    window = dsp_malloc_float(frames);
    tail = dsp_malloc_float(2 * frames);
    dsp_zero(silence, frames);
    dsp_zero(mono, frames);
    dsp_zero(scaled, frames);
    dsp_set(window, 1.0f, frames);
    dsp_hann_window_in_place(window, frames);
    dsp_zero(tail, 2 * frames);
    for (int ear = 0; ear < 2; ++ear) {
        single_lines[ear] = dsp_malloc_float(line_floats);
        dsp_zero(single_lines[ear], line_floats);
        single_frames[ear] = dsp_malloc_float(fft_size);
        dsp_zero(single_frames[ear], fft_size);
        split_spectra[ear] = dsp_malloc_float(fft_size);
        dsp_zero(split_spectra[ear], fft_size);
    }
    // The gain a position of the block gets from frame A's window and frame
    // B's (this block's first half, or the one before for the first half).
    window_sum = dsp_malloc_float(frames);
    const int half = frames / 2;
    for (int k = 0; k < frames; ++k)
        window_sum[k] = k < half ? window[k] + window[k + frames - half] : window[k] + window[k - half];
    two_frame_idle = single_frame_idle = idle_limit();
    fft = new vellamund_half_spectrum_fft(fft_size);
    reserve_sources(200);
    dirty = false;
}

vellamund_binaural_renderer::~vellamund_binaural_renderer() { release(); }

void vellamund_binaural_renderer::release() {
    for (auto line : delay_lines) dsp_free(line);
    for (auto frame : output_frames) dsp_free(frame);
    dsp_free(left_filter);
    dsp_free(right_filter);
    dsp_free(silence);
    dsp_free(mono);
    dsp_free(scaled);
    dsp_free(padded);
    dsp_free(window);
    dsp_free(tail);
    for (int ear = 0; ear < 2; ++ear) {
        dsp_free(single_lines[ear]);
        dsp_free(single_frames[ear]);
        dsp_free(split_spectra[ear]);
    }
    dsp_free(window_sum);
    delete fft;
    delete[] terms;
    delete[] single_terms;
}

void vellamund_binaural_renderer::reserve_sources(size_t count) {
    if (count <= active_capacity) return;
    std::unique_ptr<vellamund_binaural_compact_term[]> grown_terms(new vellamund_binaural_compact_term[count]);
    auto* grown_single = new vellamund_binaural_compact_term[count];
    delete[] terms;
    delete[] single_terms;
    terms = grown_terms.release();
    single_terms = grown_single;
    active_capacity = count;
}

namespace {
// The distance the filter blends at: without distance blending, the layer
// of 100.
int filter_distance(const vellamund_mixer_source* source, bool blending) {
    return blending ? std::clamp(source->distance, 0, 300) : 100;
}
}  // namespace

bool vellamund_binaural_renderer::filter_outdated(const vellamund_mixer_source* source, bool blending) const {
    return !source->filter_built || source->azimuth != source->built_azimuth ||
           source->elevation != source->built_elevation || filter_distance(source, blending) != source->built_distance;
}

void vellamund_binaural_renderer::update_source_filters(vellamund_mixer_source* source) {
    update_source_filters(source, listener_settings->get_control(VLM_CONTROL_MIXING_3D_REVERB_ENABLE) != 0);
}

void vellamund_binaural_renderer::update_source_filters(vellamund_mixer_source* source, bool blending) {
    if (!source->can_talk()) return;
    source->set_changed(false);
    source->set_last_distance_flag(blending);
    // The same place again (a room that repeats its geometry) gives the same
    // filter: keeping it keeps a still source on one frame.
    if (!filter_outdated(source, blending)) return;
    source->filter_built = 1;
    source->built_azimuth = source->azimuth;
    source->built_elevation = source->elevation;
    source->built_distance = filter_distance(source, blending);

    for (int c = 0; c < source->channels; ++c) {
        vellamund_mixer_source_channel& ch = source->channel[c];
        // Geometry outside the documented ranges is folded or clamped so the
        // table is never indexed out of bounds.
        int n = (source->azimuth + ch.azimuth_offset) % 360;
        if (n < 0) n += 360;
        const int g = n % 15;
        const int cell_h = (n - g) / 15;
        const int cell_o = (n - g + 15 == 360) ? 0 : (n - g + 15) / 15;
        const int v = std::clamp(source->elevation + ch.elevation_offset, -90, 90) + 90;
        const int e = v % 30;
        const int ring_lo = (v - e) / 30;
        const int ring_hi = ring_lo + 1;
        const int d = filter_distance(source, blending);
        const int layer = d / 100;
        const float u = float(d % 100) / 100.0f;
        const float r = 1.0f - float(g) * cell_step;
        const float t = 1.0f - float(e) * ring_step;
        const int cell[8] = {cell_h, cell_h, cell_h, cell_h, cell_o, cell_o, cell_o, cell_o};
        const int ring[8] = {ring_lo, ring_lo, ring_hi, ring_hi, ring_lo, ring_lo, ring_hi, ring_hi};
        const int lay[8] = {layer, layer + 1, layer, layer + 1, layer, layer + 1, layer, layer + 1};
        const float w[8] = {r * t * (1 - u),       r * t * u,       r * (1 - t) * (1 - u),       r * (1 - t) * u,
                            (1 - r) * t * (1 - u), (1 - r) * t * u, (1 - r) * (1 - t) * (1 - u), (1 - r) * (1 - t) * u};
        for (int k = 0; k < 8; ++k) {
            ch.weights[k] = w[k];
            ch.indices[k] = cell[k] + hrir_cells * ring[k] + hrir_cells * hrir_rings * lay[k];
        }
    }

    const int floats = partition_count * partition_floats;
    dsp_zero(left_filter, floats);
    dsp_zero(right_filter, floats);
    const vellamund_mixer_source_channel& ch = source->channel[0];
    for (int k = 0; k < 8; ++k) {
        const float weight = ch.weights[k];
        const int index = ch.indices[k];
        if (!(weight >= least_weight)) continue;  // NaN is skipped too
        if (index < 0 || index >= hrir_entries) continue;
        dsp_add_product_scalar(spectra->left[index], weight, left_filter, nullptr, floats);
        dsp_add_product_scalar(spectra->right[index], weight, right_filter, nullptr, floats);
    }
    dsp_compact_binaural_filter(left_filter, right_filter, source->filter, partition_count, partition_floats);
}

void vellamund_binaural_renderer::write_frame_a(vellamund_mixer_source* source) {
    if (source->frame_a_samples == nullptr) return;
    if (source->frame_a_gain != 1.0f)
        dsp_multiply_scalar(source->frame_a_samples, source->frame_a, source->frame_a_gain, frames);
    else
        dsp_copy(source->frame_a_samples, source->frame_a, frames);
    source->frame_a_samples = nullptr;
}

void vellamund_binaural_renderer::transform_source(vellamund_mixer_source* source, const float* block) {
    write_frame_a(source);
    const int half = frames / 2;
    // Both frames are zero-padded to F in the renderer's one padded frame.
    dsp_copy(source->frame_a, padded, frames);
    fft->forward_padded(padded, source->spectrum_a);
    // Frame B is made afresh each block: a source on one frame needs none.
    if (!source->single_frame) {
        dsp_copy(source->frame_a + half, padded, frames - half);
        dsp_copy(block, padded + (frames - half), half);
        fft->forward_padded(padded, source->spectrum_b);
    }
    dsp_copy(block, source->frame_a, frames);
    source->render_a = source->spectrum_a;
    source->render_b = source->spectrum_b;
    source->render_gain = 1.0f;  // the block was scaled before the transform
}

void vellamund_binaural_renderer::add_split_frame(vellamund_mixer_source* source, bool leaving) {
    // Frame A as it stands before this render: the block before, at its gain.
    write_frame_a(source);
    const int half = frames / 2;
    fft->forward(source->frame_a, half, split_spectra[0]);
    if (leaving) {
        // The first half, heard unwindowed with the old filter, is taken off
        // frame A's windowed lines and put on the unwindowed ones, where it
        // then counts at the other window's weight.
        dsp_multiply_scalar(split_spectra[0], split_spectra[1], -1.0f, fft_size);
        std::swap(split_spectra[0], split_spectra[1]);
    } else {
        dsp_zero(mono, half);
        dsp_copy(source->frame_a + half, mono + half, frames - half);
        fft->forward(mono, frames, split_spectra[1]);
    }
    const vellamund_binaural_compact_term term = {split_spectra[0], split_spectra[1], source->filter, 1.0f};
    dsp_add_products_binaural_compact_lines(&term, 1, partition_count, ring_index, delay_lines[0], delay_lines[2],
                                            single_lines[0], single_lines[1], partition_floats);
    two_frame_idle = single_frame_idle = 0;
}

void vellamund_binaural_renderer::render(float* mix, std::vector<vellamund_mixer_source*>& sources) {
    const int max_distance = listener_settings->get_control(VLM_CONTROL_MIXING_3D_MAX_DISTANCE);
    const int attenuation = listener_settings->get_control(VLM_CONTROL_MIXING_3D_ATTENUATION);
    const bool blending = listener_settings->get_control(VLM_CONTROL_MIXING_3D_REVERB_ENABLE) != 0;
    const int half = frames / 2;
    // A filter must hold still this many renders before its source goes over
    // to one frame, so that a source moved every few blocks stays on two
    // (leaving costs a transform and a convolution of its own).
    constexpr int steady_before_single = 4;
    dirty = true;
    if (sources.size() > active_capacity) return;  // cannot happen: sized with the source list
    int active_count = 0;
    int single_count = 0;

    for (vellamund_mixer_source* source : sources) {
        if (!source->can_talk()) continue;  // nothing to hear, no filter to keep
        const bool active = source->has_data() || source->frame_a_pending;
        if (!active) {
            // Frame A is silent (its block has played out): whatever filter
            // comes next, nothing needs matching.
            update_source_filters(source, blending);
            source->single_frame = single_frame_enabled ? 1 : 0;
            source->steady_renders = steady_before_single;
            continue;
        }
        const bool frame_a_silent = !source->frame_a_pending;
        bool split = false;  // this block's frame A is split between the two sets of lines
        if (filter_outdated(source, blending)) {
            if (source->single_frame && !frame_a_silent) add_split_frame(source, true);
            update_source_filters(source, blending);
            source->steady_renders = 0;
            source->single_frame = frame_a_silent && single_frame_enabled ? 1 : 0;
        } else {
            if (source->steady_renders < steady_before_single) ++source->steady_renders;
            if (!source->single_frame && single_frame_enabled && source->steady_renders >= steady_before_single) {
                if (!frame_a_silent) {
                    add_split_frame(source, false);
                    split = true;
                }
                source->single_frame = 1;
            }
        }
        if (source->has_data()) {
            // The block where the mixer left it: the talker's, which is only
            // read (at the gain it was pushed with), or a buffer the source
            // holds for this render alone.
            const bool talkers = source->input_block != nullptr;
            const float* block = talkers ? source->input_block->data : source->channel[0].block;
            if (talkers && source->input_gain != 1.0f) {
                dsp_multiply_scalar(block, scaled, source->input_gain, frames);
                block = scaled;
            }
            if (source->channels == 2) {
                float* own = source->channel[0].block;
                dsp_add_in_place(source->channel[1].block, own, frames);
                dsp_multiply_scalar_in_place(own, stereo_to_mono, frames);
                block = own;
            }
            float gain = 1.0f;
            if (attenuation != 0 && source->distance != 0) {
                const int m = std::min(source->get_total_distance(), max_distance);
                gain = dsp_db_to_gain(-(float(attenuation) * float(m) / 100.0f));
            }
            // The talker's own transform serves when this block is its plain
            // block and frame A holds the one before it at the same gain
            // (scaling the spectra equals scaling the frames).
            const bool plain = source->channels == 1 && source->shared_spectra != nullptr;
            // Two frames need the talker's spectrum B, which it makes only
            // on request.
            const bool shared_b = plain && source->held_slot->has_b;
            if (plain && !source->single_frame) source->held_slot->want_b();
            if (plain && source->rendered_plain && source->shared_sequence == source->rendered_sequence + 1u &&
                gain == source->rendered_gain && (source->single_frame || shared_b)) {
                // Frame A is written only if a later block needs a
                // transform of its own, and while the talker keeps the block;
                // any other buffer is gone after this render.
                source->frame_a_samples = block;
                source->frame_a_gain = gain;
                if (!talkers || block != source->input_block->data) write_frame_a(source);
                source->render_a = source->shared_spectra;
                source->render_b = source->shared_spectra + fft_size;
                source->render_gain = gain;
            } else {
                write_frame_a(source);
                if (gain != 1.0f) {
                    dsp_multiply_scalar(block, scaled, gain, frames);
                    block = scaled;
                }
                transform_source(source, block);
            }
            source->rendered_plain = plain ? 1 : 0;
            source->rendered_sequence = source->shared_sequence;
            source->rendered_gain = gain;
            source->frame_a_pending = 1;
        } else {
            // The source stopped: play out its last block now instead of
            // holding it until its next talk spurt.
            transform_source(source, silence);
            source->frame_a_pending = 0;
            source->rendered_plain = 0;
        }
        if (split) continue;  // convolved whole above
        if (source->single_frame)
            single_terms[single_count++] = {source->render_a, nullptr, source->filter, source->render_gain};
        else
            terms[active_count++] = {source->render_a, source->render_b, source->filter, source->render_gain};
    }

    // Every partition of every source into the delay lines, partition j
    // into the slot j renders ahead.
    if (active_count > 0)
        dsp_add_products_binaural_compact_lines(terms, active_count, partition_count, ring_index, delay_lines[0],
                                                delay_lines[2], delay_lines[1], delay_lines[3], partition_floats);
    if (single_count > 0)
        dsp_add_products_binaural_compact_single_lines(single_terms, single_count, partition_count, ring_index,
                                                       single_lines[0], single_lines[1], partition_floats);
    if (active_count > 0) two_frame_idle = 0;
    if (single_count > 0) single_frame_idle = 0;

    const size_t slot = size_t(ring_index) * size_t(partition_floats);
    float* left = mix;
    float* right = mix + frames;
    if (two_frame_idle < idle_limit()) {
        for (int k : {0, 2, 1, 3}) fft->inverse_add(delay_lines[k] + slot, output_frames[k]);
        for (auto frame : output_frames) dsp_multiply_in_place(window, frame, frames);

        const float* a_left = output_frames[0];
        const float* b_left = output_frames[1];
        const float* a_right = output_frames[2];
        const float* b_right = output_frames[3];
        dsp_add(a_left, tail, left, half);
        dsp_add(a_right, tail + frames, right, half);
        dsp_add(a_left + half, b_left, left + half, frames - half);
        dsp_add(a_right + half, b_right, right + half, frames - half);
        dsp_copy(b_left + (frames - half), tail, half);
        dsp_copy(b_right + (frames - half), tail + frames, half);

        for (auto line : delay_lines) dsp_zero(line + slot, partition_floats);
        for (auto frame : output_frames) dsp_shift_left(frame, frames, fft_size);
        ++two_frame_idle;
    } else {
        // Lines, overlap and tail are all zero.
        dsp_zero(mix, 2 * frames);
    }
    if (single_frame_idle < idle_limit()) {
        for (int ear = 0; ear < 2; ++ear) {
            float* out = single_frames[ear];
            fft->inverse_add(single_lines[ear] + slot, out);
            dsp_multiply_in_place(window_sum, out, frames);
            dsp_add_in_place(out, ear == 0 ? left : right, frames);
            dsp_zero(single_lines[ear] + slot, partition_floats);
            dsp_shift_left(out, frames, fft_size);
        }
        ++single_frame_idle;
    }
    ring_index = (ring_index + 1) % partition_count;
}

void vellamund_binaural_renderer::reset(std::vector<vellamund_mixer_source*>& sources) {
    const int line_floats = partition_count * partition_floats;
    for (auto line : delay_lines) dsp_zero(line, line_floats);
    for (auto frame : output_frames) dsp_zero(frame, fft_size);
    dsp_zero(tail, 2 * frames);
    for (int ear = 0; ear < 2; ++ear) {
        dsp_zero(single_lines[ear], line_floats);
        dsp_zero(single_frames[ear], fft_size);
    }
    two_frame_idle = single_frame_idle = idle_limit();
    ring_index = 0;
    for (vellamund_mixer_source* source : sources) {
        if (!source->can_talk()) continue;
        dsp_zero(source->frame_a, frames);
        source->frame_a_samples = nullptr;
        source->frame_a_pending = 0;
        source->rendered_plain = 0;
        source->single_frame = single_frame_enabled ? 1 : 0;
    }
    dirty = false;
}
