#include "dsp/spatial/vellamund_mixer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "dsp/spatial/vellamund_spatial_settings.h"
#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/spatial/vellamund_block_spectra.h"
#include "dsp/spatial/vellamund_block_slab.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/spatial/vellamund_mix_sum.h"
#include "dsp/spatial/vellamund_shared_block.h"
#include "dsp/spatial/vellamund_speaker_processor.h"
#include "vellamund.h"
#include "base/vellamund_constants.h"

namespace {
constexpr float binaural_gain = 1.07f;
// Pool nodes added with each source: enough for ordinary jitter; a source
// that queues more takes free nodes of others or drops its oldest block.
constexpr int nodes_per_source = 8;
// Spare blocks for copies: one per talking source, so that a listener that
// keeps up loses nothing while every talker has to be copied, and a few for
// the mixer, so that a short backlog of copies survives too. Copies are
// rare: a talker's block is copied only when all its slots are held.
constexpr int spare_blocks_per_source = 1;
constexpr int spare_blocks_per_mixer = 16;
// A node shares its line with the slab's pointer back (see prepare_source).
static_assert(sizeof(vellamund_mixer_block) <= 56 && alignof(vellamund_mixer_block) <= 8, "a node takes one line");
// At most this many filters lie in a listener's arena (beyond, sources keep
// their own). The arena is reserved for the sources there are and grown by
// half again when full, so a listener's address space follows its room.
constexpr int arena_limit = 4096;
constexpr int arena_first_slots = 4;
}  // namespace

vellamund_mixer::vellamund_mixer(vellamund_listener_controls* listener, const vellamund_spatial_settings* settings,
                                 int n)
    : spectra(vellamund_hrtf_spectra_of(settings)), listener_settings(listener) {
    init(n);
}

vellamund_mixer::vellamund_mixer(vellamund_listener_controls* listener, const vellamund_hrtf_spectra* prepared, int n)
    : spectra(prepared), listener_settings(listener) {
    init(n);
}

void vellamund_mixer::init(int n) {
    frames = n;
    renderer = nullptr;
    sources = nullptr;
    try {
        renderer = new vellamund_binaural_renderer(listener_settings, spectra, n);
        sources = new std::vector<vellamund_mixer_source*>();
        sources->reserve(200);
        source_ids.reserve(200);
        queues.reserve(200);
        terms.reserve(200);
        summed_blocks.reserve(200);
        lent_blocks.reserve(200);
        mix = dsp_malloc_float(2 * n);
        filter_arena = std::make_unique<vellamund_filter_arena>(
            vellamund_mixer_source::filter_bytes(spectra->partition_floats, spectra->partition_count), 0);
        filter_slot_limit = arena_limit;
    } catch (...) {
        delete renderer;
        delete sources;
        throw;
    }
    dsp_zero(mix, 2 * n);
    node_count = 0;
    queue_limit = (vellamund_internal_sampling_rate + n - 1) / n;
    hangover = 0;
}

vellamund_mixer::~vellamund_mixer() {
    delete renderer;
    // The room takes a talker out of every listener's mixer before the
    // talker goes, so every talker with queued blocks here still exists: its
    // slots go back with the nodes, or it would never share them again.
    for (source_queue& queue : queues) release_queue(queue);
    for (vellamund_mixer_source* s : *sources) {
        release_kept_block(s->input_block);
        release_kept_block(s->frame_a_block);
        filter_arena->give_back(s->filter);
        delete s;
    }
    delete sources;
    for (vellamund_mixer_block* node : pool) vellamund_block_slab::release(node);
    for (float* block : spare_blocks) vellamund_block_slab::release(block);
    dsp_free(mix);
}

int vellamund_mixer::find_index(int id) {
    // Talkers push in the room's order, so the next source in the list is
    // the likely one; a removed source has already left the list.
    const size_t count = source_ids.size();
    if (next_guess < count && source_ids[next_guess] == id) return static_cast<int>(next_guess++);
    for (size_t k = 0; k < count; ++k) {
        if (source_ids[k] != id) continue;
        next_guess = k + 1;
        return static_cast<int>(k);
    }
    return -1;
}

vellamund_mixer_source* vellamund_mixer::find_source(int id) {
    const int k = find_index(id);
    return k < 0 ? nullptr : (*sources)[size_t(k)];
}

void vellamund_mixer::queue_push(source_queue& queue, vellamund_mixer_block* node) {
    node->next = nullptr;
    if (queue.tail)
        queue.tail->next = node;
    else
        queue.head = node;
    queue.tail = node;
    ++queue.count;
    if (node->data != nullptr) ++queue.copies;
}

vellamund_mixer_block* vellamund_mixer::queue_pop(source_queue& queue) {
    vellamund_mixer_block* node = queue.head;
    if (!node) return nullptr;
    queue.head = node->next;
    if (!queue.head) queue.tail = nullptr;
    node->next = nullptr;
    --queue.count;
    if (node->data != nullptr) --queue.copies;
    return node;
}

void vellamund_mixer::drop_slot(vellamund_mixer_block* node) {
    if (node->block != nullptr) {
        // Release, as below: this listener's reads come before the talker's
        // next writes.
        node->block->give_back(reader);
        node->block = nullptr;
    }
    if (node->slot == nullptr) return;
    // Release: this listener's reads come before the talker's next writes.
    node->slot->users.fetch_sub(1, std::memory_order_release);
    node->slot = nullptr;
}

void vellamund_mixer::drop_first(source_queue& queue) {
    // Release, as in drop_slot.
    queue.first_block->give_back(reader);
    if (queue.first_slot != nullptr) queue.first_slot->users.fetch_sub(1, std::memory_order_release);
    queue.first_block = nullptr;
    queue.first_slot = nullptr;
    --queue.count;
}

void vellamund_mixer::release_queue(source_queue& queue) {
    if (queue.first_block != nullptr) drop_first(queue);
    while (vellamund_mixer_block* node = queue_pop(queue)) {
        drop_slot(node);
        give_back_node(node);
    }
}

void vellamund_mixer::give_back_node(vellamund_mixer_block* node) {
    if (node->data != nullptr) spare_blocks.push_back(node->data);
    node->data = nullptr;
    pool.push_back(node);
}

void vellamund_mixer::release_kept_block(const vellamund_block_slot*& block) {
    if (block == nullptr) return;
    // This listener's reads come before the talker's next writes.
    block->give_back(reader);
    block = nullptr;
}

void vellamund_mixer::release_kept_blocks() {
    for (vellamund_mixer_source* source : *sources) {
        if (source->input_block == nullptr && source->frame_a_block == nullptr) continue;
        // Whatever frame A no longer points into is given back; the block
        // it does point into is kept for the next render.
        const float* kept = source->frame_a_samples;
        if (source->frame_a_block != nullptr && source->frame_a_block->data != kept)
            release_kept_block(source->frame_a_block);
        if (source->input_block != nullptr) {
            if (source->input_block->data == kept) {
                release_kept_block(source->frame_a_block);
                source->frame_a_block = source->input_block;
                source->input_block = nullptr;
            } else {
                release_kept_block(source->input_block);
            }
        }
    }
}

void vellamund_mixer::release_held_slots() {
    for (vellamund_mixer_source* source : *sources) {
        if (source->held_slot == nullptr) continue;
        source->held_slot->users.fetch_sub(1, std::memory_order_release);
        source->held_slot = nullptr;
        source->shared_spectra = nullptr;
    }
}

vellamund_mixer::prepared_source::~prepared_source() {
    delete source;
    for (vellamund_mixer_block* node : nodes) vellamund_block_slab::release(node);
    vellamund_block_slab::release(spare_block);
}

int vellamund_mixer::prepared_source::get_id() const { return source->id; }

std::unique_ptr<vellamund_mixer::prepared_source> vellamund_mixer::prepare_source(int id, int channels,
                                                                                  bool talks) const {
    return build_source(spectra, frames, id, channels, talks);
}

std::unique_ptr<vellamund_mixer::prepared_source> vellamund_mixer::prepare_source(
    const vellamund_spatial_settings* dsp_settings, int frames, int id, int channels, bool talks) {
    return build_source(vellamund_hrtf_spectra_of(dsp_settings), frames, id, channels, talks);
}

std::unique_ptr<vellamund_mixer::prepared_source> vellamund_mixer::build_source(const vellamund_hrtf_spectra* spectra,
                                                                                int frames, int id, int channels,
                                                                                bool talks) {
    // Queue nodes hold two channels at most.
    channels = std::clamp(channels, 1, 2);
    std::unique_ptr<prepared_source> prepared(new prepared_source());
    prepared->frames = frames;
    prepared->partition_floats = spectra->partition_floats;
    prepared->partition_count = spectra->partition_count;
    // The filter is made where the mixer keeps it, in its arena as a rule.
    prepared->source = new vellamund_mixer_source(id, channels, frames, spectra->partition_floats,
                                                  spectra->partition_count, talks, false);
    // A source that cannot talk queues nothing.
    if (!talks) return prepared;
    prepared->nodes.reserve(nodes_per_source);
    // The nodes and the spare block come in one allocation (each is given
    // back on its own), the nodes a line each. Nothing is left behind by an
    // exhausted heap (std::bad_alloc).
    constexpr int pieces_count = nodes_per_source + spare_blocks_per_source;
    std::size_t sizes[pieces_count];
    void* pieces[pieces_count];
    for (int k = 0; k < pieces_count; ++k)
        sizes[k] = k < nodes_per_source ? sizeof(vellamund_mixer_block) : 2 * std::size_t(frames) * sizeof(float);
    vellamund_block_slab::allocate(pieces_count, sizes, pieces, nodes_per_source);
    static_assert(spare_blocks_per_source == 1, "one spare block travels with a prepared source");
    prepared->spare_block = static_cast<float*>(pieces[nodes_per_source]);
    for (int k = 0; k < nodes_per_source; ++k) {
        auto* node = static_cast<vellamund_mixer_block*>(pieces[k]);
        node->next = nullptr;
        node->frames = 0;
        node->data = nullptr;
        node->slot = nullptr;
        node->sequence = 0;
        node->block = nullptr;
        node->gain = 1.0f;
        prepared->nodes.push_back(node);
    }
    return prepared;
}

int vellamund_mixer::add_prepared_source(std::unique_ptr<prepared_source> prepared) {
    if (prepared->frames != frames || prepared->partition_floats != spectra->partition_floats ||
        prepared->partition_count != spectra->partition_count) {
        prepared = prepare_source(prepared->source->id, prepared->source->channels, prepared->source->can_talk());
    }
    vellamund_mixer_source* source = prepared->source;
    const int id = prepared->source->id;
    std::lock_guard<std::mutex> lock(mutex);
    // Room is made first, so a failure leaves the mixer as it was.
    pool.reserve(size_t(node_count) + prepared->nodes.size());
    const bool brings_spare = prepared->spare_block != nullptr;
    // The mixer's own spare blocks come with its first talking source.
    if (brings_spare && spare_count == 0) {
        std::size_t sizes[spare_blocks_per_mixer];
        void* pieces[spare_blocks_per_mixer];
        for (auto& size : sizes) size = 2 * std::size_t(frames) * sizeof(float);
        vellamund_block_slab::allocate(spare_blocks_per_mixer, sizes, pieces);
        try {
            spare_blocks.reserve(size_t(spare_blocks_per_mixer + 1));
        } catch (...) {
            for (void* piece : pieces) vellamund_block_slab::release(piece);
            throw;
        }
        for (void* piece : pieces) spare_blocks.push_back(static_cast<float*>(piece));
        spare_count = spare_blocks_per_mixer;
    }
    spare_blocks.reserve(size_t(spare_count) + (brings_spare ? 1 : 0));
    if (sources->size() == sources->capacity()) sources->reserve(2 * sources->capacity() + 1);
    source_ids.reserve(sources->capacity());
    queues.reserve(sources->capacity());
    terms.reserve(sources->capacity());
    summed_blocks.reserve(sources->capacity());
    lent_blocks.reserve(sources->capacity());
    renderer->reserve_sources(sources->capacity());
    if (source->can_talk()) {
        if (filter_arena->free_slots() == 0 && filter_arena->capacity() < filter_slot_limit) {
            const int grown =
                std::min(filter_slot_limit, std::max(arena_first_slots, filter_arena->capacity() * 3 / 2 + 1));
            std::ptrdiff_t moved_by = 0;
            // Under the mutex: the filters move with the range.
            if (filter_arena->grow(grown, moved_by) && moved_by != 0) {
                for (vellamund_mixer_source* s : *sources)
                    if (s->filter_in_arena()) s->move_filter(moved_by);
            }
        }
        if (unsigned char* slot = filter_arena->take())
            source->place_filter(slot, filter_arena->slot_size());
        else
            source->keep_own_filter(filter_arena->slot_size());
    }
    // Nothing below throws. A source that cannot talk has no queue.
    queues.emplace_back().channels = source->can_talk() ? source->channels : 0;
    sources->push_back(prepared->source);
    source_ids.push_back(id);
    prepared->source = nullptr;
    node_count += static_cast<int>(prepared->nodes.size());
    for (auto* node : prepared->nodes) pool.push_back(node);
    prepared->nodes.clear();
    if (brings_spare) {
        spare_blocks.push_back(prepared->spare_block);
        prepared->spare_block = nullptr;
        ++spare_count;
    }
    trim_pool();
    return id;
}

void vellamund_mixer::reserve_sources(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!sources->empty() || count <= 0) return;
    const int slots = std::min(count, filter_slot_limit);
    std::ptrdiff_t moved_by = 0;
    // No source has a filter in the arena yet, so nothing moves with it.
    if (filter_arena->grow(slots, moved_by)) filter_arena->expect_taken(slots);
}

int vellamund_mixer::add_source(int id, int channels, bool talks) {
    return add_prepared_source(prepare_source(id, channels, talks));
}

void vellamund_mixer::remove_source(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    // Removed at once: a removed source must not match its id any more.
    // Its pool nodes stay with the mixer for later sources.
    const int k = find_index(id);
    if (k < 0) return;
    release_queue(queues[size_t(k)]);
    release_kept_block((*sources)[size_t(k)]->input_block);
    release_kept_block((*sources)[size_t(k)]->frame_a_block);
    filter_arena->give_back((*sources)[size_t(k)]->filter);
    delete (*sources)[size_t(k)];
    source_ids.erase(source_ids.begin() + k);
    queues.erase(queues.begin() + k);
    sources->erase(sources->begin() + k);
    trim_pool();
}

void vellamund_mixer::trim_pool() {
    // Nodes still queued by others' backlogs are not free yet; they are
    // trimmed at a later change of sources.
    // Only sources that talk bring nodes.
    int talkers = 0;
    for (const vellamund_mixer_source* source : *sources) talkers += source->can_talk() ? 1 : 0;
    const int wanted = nodes_per_source * talkers;
    while (node_count > wanted && !pool.empty()) {
        vellamund_mixer_block* node = pool.back();
        pool.pop_back();
        // Nodes and spare blocks are slab pieces, whichever source brought them.
        vellamund_block_slab::release(node);
        --node_count;
    }
    const int wanted_spares = talkers > 0 ? spare_blocks_per_mixer + spare_blocks_per_source * talkers : 0;
    while (spare_count > wanted_spares && !spare_blocks.empty()) {
        vellamund_block_slab::release(spare_blocks.back());
        spare_blocks.pop_back();
        --spare_count;
    }
}

bool vellamund_mixer::set_filter_arena_slots(int slots) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!sources->empty()) return false;
    filter_arena = std::make_unique<vellamund_filter_arena>(filter_arena->slot_size(), slots);
    filter_slot_limit = filter_arena->capacity();
    return true;
}

int vellamund_mixer::sources_in_filter_arena() {
    std::lock_guard<std::mutex> lock(mutex);
    return int(std::count_if(sources->begin(), sources->end(),
                             [](const vellamund_mixer_source* s) { return s->filter_in_arena(); }));
}

bool vellamund_mixer::has_source(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    return find_source(id) != nullptr;
}

vellamund_mixer_block* vellamund_mixer::drop_oldest(source_queue& queue) {
    if (queue.first_block != nullptr) {
        drop_first(queue);
        // The next block, when it is a talker's, moves into the queue, so
        // that its node serves the push that made room.
        vellamund_mixer_block* node = queue.head;
        if (node == nullptr || node->block == nullptr) return nullptr;
        queue_pop(queue);
        queue.first_block = node->block;
        queue.first_slot = node->slot;
        queue.first_sequence = node->sequence;
        queue.first_gain = node->gain;
        ++queue.count;
        node->block = nullptr;
        node->slot = nullptr;
        return node;
    }
    vellamund_mixer_block* node = queue_pop(queue);
    if (node) drop_slot(node);  // a queued block may still hold one
    return node;
}

vellamund_mixer_block* vellamund_mixer::take_node(source_queue& queue) {
    if (queue.count >= queue_limit) {
        if (vellamund_mixer_block* node = drop_oldest(queue)) return node;
    }
    if (!pool.empty()) {
        // A free node holds no slot: it is not read before it is filled.
        vellamund_mixer_block* node = pool.back();
        pool.pop_back();
        return node;
    }
    // Pool exhausted by other sources' backlogs: the oldest block of this
    // queue, or else of the longest, makes room.
    source_queue* victim = &queue;
    if (queue.count == 0) {
        for (source_queue& q : queues)
            if (victim == &queue || q.count > victim->count) victim = &q;
    }
    while (victim->count > 0) {
        if (vellamund_mixer_block* node = drop_oldest(*victim)) return node;
    }
    return nullptr;
}

float* vellamund_mixer::take_spare_block(source_queue& queue) {
    if (!spare_blocks.empty()) {
        float* block = spare_blocks.back();
        spare_blocks.pop_back();
        return block;
    }
    // Every spare block holds a queued copy (sources keep their own
    // buffers): the oldest copy of this queue, or else of the queue with
    // most copies, makes room, with whatever lies before it in its queue.
    source_queue* victim = &queue;
    if (queue.copies == 0) {
        for (source_queue& q : queues)
            if (q.copies > victim->copies) victim = &q;
    }
    while (victim->copies > 0) {
        vellamund_mixer_block* node = drop_oldest(*victim);
        if (node == nullptr) continue;
        float* block = node->data;
        node->data = nullptr;
        pool.push_back(node);
        if (block != nullptr) return block;
    }
    return nullptr;
}

int vellamund_mixer::push_block(int id, const float* data, float gain, const vellamund_block_spectra* spectra,
                                const vellamund_block_slot* shared) {
    std::lock_guard<std::mutex> lock(mutex);
    const int index = find_index(id);
    if (index < 0) return 0;
    source_queue& queue = queues[size_t(index)];
    if (queue.channels == 0) return 0;  // a source that cannot talk
    const vellamund_spectra_slot* slot = spectra ? spectra->get_slot() : nullptr;
    if (slot && (gain != 1.0f || queue.channels != 1 || spectra->get_fft_size() != renderer->get_fft_size() ||
                 listener_settings->get_control(VLM_CONTROL_MIXING_3D_ENABLE) == 0 ||
                 listener_settings->get_control(VLM_CONTROL_STEREO_BYPASS_ENABLE) != 0)) {
        slot = nullptr;
    }
    // The talker's thread both sets readers' flags and writes slots, so the
    // flags need no ordering here; the data reaches this listener through
    // the mixer's mutex. A block with no flag for this reader is copied.
    if (shared && (reader < 0 || reader >= shared->reader_capacity)) shared = nullptr;
    vellamund_mixer_block* node = nullptr;
    if (!shared || queue.count > 0) {
        node = take_node(queue);  // may empty this queue
        if (!node && (!shared || queue.count > 0)) return 0;
    }
    if (!node) {
        // Read where the talker keeps it, held in the queue itself.
        shared->take(reader);
        queue.first_block = shared;
        queue.first_gain = gain;
        queue.first_slot = nullptr;
        if (slot) {
            slot->users.fetch_add(1, std::memory_order_relaxed);
            queue.first_slot = slot;
            queue.first_sequence = slot->sequence;
        }
        ++queue.count;
        if (!queue.has_data) {
            queue.has_data = true;
            (*sources)[size_t(index)]->set_has_data(true);
        }
        return 1;
    }
    const int count = queue.channels * frames;
    node->gain = 1.0f;
    node->block = nullptr;
    node->slot = nullptr;
    if (shared && node->data != nullptr) {
        // A node made free by a dropped copy: its copy is not needed.
        spare_blocks.push_back(node->data);
        node->data = nullptr;
    } else if (!shared && node->data == nullptr) {
        node->data = take_spare_block(queue);
        if (node->data == nullptr) {
            pool.push_back(node);
            return 0;
        }
    }
    if (shared) {
        // Read where the talker keeps it; held like the spectra below.
        shared->take(reader);
        node->block = shared;
        node->gain = gain;
    } else if (gain == 1.0f) {
        dsp_copy(data, node->data, count);
    } else {
        dsp_multiply_scalar(data, node->data, gain, count);
    }
    node->frames = frames;
    if (slot) {
        slot->users.fetch_add(1, std::memory_order_relaxed);
        node->slot = slot;
        node->sequence = slot->sequence;
    }
    queue_push(queue, node);
    if (!queue.has_data) {
        queue.has_data = true;
        (*sources)[size_t(index)]->set_has_data(true);
    }
    return 1;
}

int vellamund_mixer::hangover_blocks(bool three_d, bool bypass, bool speaker) const {
    if (bypass) return 0;
    int blocks = 1;  // the limiter's look-ahead
    if (three_d) blocks += renderer->tail_blocks();
    if (speaker) blocks += vellamund_speaker_processor::tail_blocks(frames);
    return blocks;
}

int vellamund_mixer::render(float* out) {
    const bool three_d = listener_settings->get_control(VLM_CONTROL_MIXING_3D_ENABLE) != 0;
    const bool bypass = listener_settings->get_control(VLM_CONTROL_STEREO_BYPASS_ENABLE) != 0;
    const bool speaker = listener_settings->get_control(VLM_CONTROL_DEVICE) == VLM_DEVICE_SPEAKER;
    const bool binaural = three_d && !bypass;

    std::lock_guard<std::mutex> lock(mutex);
    // The talkers' slots taken below are given back when this render ends.
    struct slot_release {
        vellamund_mixer* mixer;
        bool held = false;  // a plain mix takes none: no second pass over the sources
        ~slot_release() {
            if (held) mixer->release_held_slots();
            // Spare blocks lent for this render go back to the pool.
            for (float* block : mixer->lent_blocks) mixer->spare_blocks.push_back(block);
            mixer->lent_blocks.clear();
        }
    } release_at_end{this};
    // The plain sum is made once every block is taken: one pass over the
    // output instead of one per source.
    terms.clear();
    summed_blocks.clear();
    bool taken = false;
    const size_t source_count = queues.size();
    for (size_t k = 0; k < source_count; ++k) {
        source_queue& queue = queues[k];
        if (!queue.has_data) continue;
        vellamund_mixer_source* source = (*sources)[k];
        // The oldest block: the one the queue holds itself, or the head
        // node's. What it counts on is taken over here.
        vellamund_mixer_block* node = nullptr;
        const vellamund_block_slot* block;
        const vellamund_spectra_slot* slot;
        unsigned sequence;
        float gain;
        if (queue.first_block != nullptr) {
            block = queue.first_block;
            slot = queue.first_slot;
            sequence = queue.first_sequence;
            gain = queue.first_gain;
            queue.first_block = nullptr;
            queue.first_slot = nullptr;
            --queue.count;
        } else {
            node = queue_pop(queue);
            if (!node) {
                queue.has_data = false;
                source->set_has_data(false);
                continue;
            }
            block = node->block;
            slot = node->slot;
            sequence = node->sequence;
            gain = node->gain;
            node->block = nullptr;
            node->slot = nullptr;
        }
        taken = true;
        if (slot != nullptr) {
            // The source holds the block's slot until the render ends.
            // Without one, the source's record is left alone: no slot is held
            // between renders, and its sequence is read only with the slot's
            // spectra.
            source->held_slot = slot;
            release_at_end.held = true;
            source->shared_spectra = slot->spectra;
            source->shared_sequence = sequence;
        }
        if (block != nullptr && !binaural) {
            // The plain sum reads the talker's block where it lies; this
            // render keeps the block's count until the sum is done.
            const float* data = block->data;
            dsp_mix_term& term = terms.emplace_back();
            term.left = data;
            term.right = queue.channels == 2 ? data + frames : nullptr;
            term.gain = gain;
            summed_blocks.push_back(block);
            if (node) give_back_node(node);
            continue;
        }
        if (node && !binaural) {
            // A copy is summed where it lies; its spare block goes back once
            // the sum is done.
            terms.push_back({node->data, queue.channels == 2 ? node->data + frames : nullptr, 1.0f});
            lent_blocks.push_back(node->data);
            node->data = nullptr;
            give_back_node(node);
            continue;
        }
        if (block != nullptr && source->channels == 1) {
            // Rendered where the talker keeps it, the gain applied as it is
            // read: the source holds the block's count until the renderer is
            // done with it (it may read it once more, as frame A of the next
            // render).
            source->input_block = block;
            source->input_gain = gain;
            source->channel[0].block = nullptr;
        } else if (block != nullptr) {
            // A two-channel block is copied into the source's own buffers.
            for (int c = 0; c < source->channels; ++c) {
                const float* from = block->data + size_t(c) * size_t(frames);
                if (gain == 1.0f)
                    dsp_copy(from, source->channel[c].block, frames);
                else
                    dsp_multiply_scalar(from, source->channel[c].block, gain, frames);
            }
            // This listener's reads come before the talker's next writes.
            block->give_back(reader);
        } else if (source->channels == 1) {
            // A mono copy is rendered where it lies: its spare block is lent
            // to the source until this render ends.
            source->channel[0].block = node->data;
            lent_blocks.push_back(node->data);
            node->data = nullptr;
        } else {
            dsp_copy(node->data, source->channel[0].block, frames);
            dsp_copy(node->data + frames, source->channel[1].block, frames);
        }
        if (node) give_back_node(node);
    }

    if (taken) {
        hangover = hangover_blocks(three_d, bypass, speaker);
    } else if (hangover > 0) {
        --hangover;
    } else {
        if (renderer->is_dirty()) {
            renderer->reset(*sources);
            release_kept_blocks();
        }
        dsp_zero(out, 2 * frames);
        return 0;
    }

    if (binaural) {
        // Sources without a block this time are still visited: their filters
        // follow the geometry and their last block plays out.
        dsp_zero(mix, 2 * frames);
        renderer->render(mix, *sources);
        release_kept_blocks();
        dsp_multiply_scalar_in_place(mix, binaural_gain, 2 * frames);
        dsp_copy(mix, out, 2 * frames);
        return frames;
    }
    dsp_sum_blocks_to_mix(terms.data(), static_cast<int>(terms.size()), out, out + frames, frames);
    // This listener's reads come before the talker's next writes: one
    // plain store each.
    for (const vellamund_block_slot* block : summed_blocks) block->give_back(reader);
    if (renderer->is_dirty()) {
        // Leaving 3D: drop what is in flight so that it is not replayed
        // when 3D comes back on.
        renderer->reset(*sources);
        release_kept_blocks();
    }
    return frames;
}

void vellamund_mixer::flush_source(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    const int k = find_index(id);
    if (k >= 0) release_queue(queues[size_t(k)]);
}

void vellamund_mixer::flush_all() {
    std::lock_guard<std::mutex> lock(mutex);
    for (source_queue& queue : queues) release_queue(queue);
}

void vellamund_mixer::release_talkers() {
    std::lock_guard<std::mutex> lock(mutex);
    for (source_queue& queue : queues) release_queue(queue);
    // Frame A may still point into a talker's block: the reset forgets it,
    // so nothing is kept below.
    renderer->reset(*sources);
    release_kept_blocks();
}

void vellamund_mixer::set_source_azimuth(int id, int azimuth) {
    std::lock_guard<std::mutex> lock(mutex);
    if (vellamund_mixer_source* source = find_source(id)) {
        source->set_azimuth(azimuth);
        source->set_changed(true);
    }
}

void vellamund_mixer::set_source_elevation(int id, int elevation) {
    std::lock_guard<std::mutex> lock(mutex);
    if (vellamund_mixer_source* source = find_source(id)) source->set_elevation(elevation);
}

void vellamund_mixer::set_source_distance(int id, int distance) {
    std::lock_guard<std::mutex> lock(mutex);
    vellamund_mixer_source* source = find_source(id);
    if (!source || distance < 0) return;
    if (distance >= 300) {
        source->set_distance(300);
        source->set_extra_distance(distance - 300);
    } else {
        source->set_distance(distance);
        source->set_extra_distance(0);
    }
    source->set_changed(true);
}

int vellamund_mixer::get_source_azimuth(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    vellamund_mixer_source* source = find_source(id);
    return source ? source->azimuth : 0;
}

int vellamund_mixer::get_source_elevation(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    vellamund_mixer_source* source = find_source(id);
    return source ? source->elevation : 0;
}

int vellamund_mixer::get_source_distance(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    vellamund_mixer_source* source = find_source(id);
    return source ? source->get_total_distance() : 0;
}
