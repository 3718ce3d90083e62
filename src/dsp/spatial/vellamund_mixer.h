#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/spatial/vellamund_filter_arena.h"
#include "dsp/spatial/vellamund_mix_sum.h"
#include "dsp/spatial/vellamund_mixer_source.h"

struct vellamund_block_slot;

class vellamund_listener_controls;
class vellamund_block_spectra;
struct vellamund_spatial_settings;

// A listener's inbox and mixing desk: one queue of blocks per remote source,
// rendered once per output call as a plain stereo sum or binaurally.
//
// Queue nodes come from a pool preallocated when sources are added (and
// freed again when they go), and each source's queue is bounded (about one
// second; the oldest block is dropped beyond it), so pushing and rendering
// never allocate. A node reads a talker's block where the talker keeps it;
// only a block that must be copied (the talker had no free slot) takes one
// of the mixer's spare blocks, of which there are far fewer than nodes.
class vellamund_mixer {
public:
    vellamund_mixer(vellamund_listener_controls* listener_settings, const vellamund_spatial_settings* dsp_settings,
                    int frames);
    // For use without a library (tests, benchmarks): the prepared spectra directly.
    vellamund_mixer(vellamund_listener_controls* listener_settings, const vellamund_hrtf_spectra* spectra, int frames);
    ~vellamund_mixer();
    vellamund_mixer(const vellamund_mixer&) = delete;
    vellamund_mixer& operator=(const vellamund_mixer&) = delete;

    // A source with its queue nodes, built apart from any mixer so that a
    // join can build it before taking the room's lock. Every mixer of one
    // library takes the sources of any other.
    class prepared_source {
    public:
        ~prepared_source();
        prepared_source(const prepared_source&) = delete;
        prepared_source& operator=(const prepared_source&) = delete;
        int get_id() const;

    private:
        friend class vellamund_mixer;
        prepared_source() = default;
        vellamund_mixer_source* source = nullptr;
        std::vector<vellamund_mixer_block*> nodes;
        float* spare_block = nullptr;  // 2N floats for a copied block
        int frames = 0;
        int partition_floats = 0;
        int partition_count = 0;
    };
    // A source that cannot talk (a listener-only participant) is kept for
    // its geometry alone: no filter, frames, spectra or queue nodes.
    std::unique_ptr<prepared_source> prepare_source(int id, int channels, bool talks = true) const;
    // The same for a mixer of the given block length in the given library.
    static std::unique_ptr<prepared_source> prepare_source(const vellamund_spatial_settings* dsp_settings, int frames,
                                                           int id, int channels, bool talks = true);
    // Takes over a prepared source; one built for another block length or
    // table is rebuilt here.
    int add_prepared_source(std::unique_ptr<prepared_source> prepared);

    int add_source(int id, int channels, bool talks = true);
    // Room for `count` sources about to be added to a mixer that has none
    // yet (a newcomer hears everyone at once): their filters are placed
    // together in whole huge pages where the arena allows. Nothing changes
    // when the mixer has sources or the room cannot be had.
    void reserve_sources(int count);
    void remove_source(int id);
    bool has_source(int id);
    // spectra: the talker's transform of a mono block, used by a binaural
    // listener that hears it at unit gain (may be null). shared: the same
    // samples as data, kept by the talker; when given, the queue reads them
    // there instead of copying them, under this mixer's reader number (a
    // block without a flag for it is copied).
    int push_block(int id, const float* data, float gain, const vellamund_block_spectra* spectra = nullptr,
                   const vellamund_block_slot* shared = nullptr);
    // This mixer's flag in every talker's shared blocks: unique among the
    // listeners of a room, given while no audio call runs.
    void set_reader(int number) { reader = number; }
    int get_reader() const { return reader; }
    int render(float* out);
    void flush_source(int id);
    void flush_all();
    // Gives back every talker block this mixer holds, queued or kept by the
    // renderer for its next render, and starts the renderer afresh. For a
    // leaving listener: its talkers may be freed before its mixer is.
    void release_talkers();

    void set_source_azimuth(int id, int azimuth);
    void set_source_elevation(int id, int elevation);
    void set_source_distance(int id, int distance);
    int get_source_azimuth(int id);
    int get_source_elevation(int id);
    int get_source_distance(int id);

    // Blocks a source may have queued before its oldest is dropped.
    int get_queue_limit() const { return queue_limit; }

    // Tests: an arena of at most this many filter slots, set before any source is
    // added (false, and nothing changed, once there are sources), and the
    // sources whose filters lie in it.
    bool set_filter_arena_slots(int slots);
    int sources_in_filter_arena();

private:
    static std::unique_ptr<prepared_source> build_source(const vellamund_hrtf_spectra* spectra, int frames, int id,
                                                         int channels, bool talks);
    void init(int frames);
    // A source's queue: what every push and render reads or writes, kept
    // for all sources side by side instead of in each source's record.
    // has_data mirrors the source's flag (the renderer reads that one); it
    // is written there only when it changes.
    // A listener that keeps up holds one block of each talker at a time:
    // when a talker's shared block is queued into an empty queue, the queue
    // holds it itself (first_block), on the line every push and render
    // reads anyway, instead of in a node. That entry is always the oldest;
    // the nodes from head to tail follow it.
    struct alignas(64) source_queue {
        vellamund_mixer_block* head = nullptr;
        vellamund_mixer_block* tail = nullptr;
        int count = 0;   // blocks queued, the one held here included
        int copies = 0;  // nodes holding a spare block
        int channels = 1;
        bool has_data = false;
        float first_gain = 1.0f;
        const vellamund_block_slot* first_block = nullptr;
        const vellamund_spectra_slot* first_slot = nullptr;
        unsigned first_sequence = 0;
    };
    static void queue_push(source_queue& queue, vellamund_mixer_block* node);
    // The head node, or null; the entry held in the queue is not a node.
    static vellamund_mixer_block* queue_pop(source_queue& queue);
    // Gives back the talker's slots of the entry held in the queue and
    // drops it.
    void drop_first(source_queue& queue);
    // The first source with that id in list order, or -1.
    int find_index(int id);
    vellamund_mixer_source* find_source(int id);
    // Drops the queue's oldest block with its slots given back; returns the
    // node that held it, or one freed by the next block taking its place in
    // the queue, or null.
    vellamund_mixer_block* drop_oldest(source_queue& queue);
    vellamund_mixer_block* take_node(source_queue& queue);
    // A spare block for a copy into `queue`: a free one, or the one of the
    // oldest copy in this queue, or else in the queue with most copies.
    float* take_spare_block(source_queue& queue);
    // Back to the pool, its spare block (if any) to the spare blocks.
    void give_back_node(vellamund_mixer_block* node);
    void release_queue(source_queue& queue);
    // Frees the free nodes beyond what the present sources brought, so
    // that sources that come and go leave nothing behind.
    void trim_pool();
    // Gives a queued block's spectra slot back to its talker.
    void drop_slot(vellamund_mixer_block* node);
    void release_held_slots();
    // Gives back the talker blocks sources hold that the renderer no longer
    // reads (after every 3D render and reset).
    void release_kept_blocks();
    void release_kept_block(const vellamund_block_slot*& block);
    int hangover_blocks(bool three_d, bool bypass, bool speaker) const;

    int frames;
    const vellamund_hrtf_spectra* spectra;
    vellamund_listener_controls* listener_settings;
    vellamund_binaural_renderer* renderer;
    std::vector<vellamund_mixer_source*>* sources;
    // Where the sources' filters lie while there are slots (beyond, each
    // keeps its own).
    std::unique_ptr<vellamund_filter_arena> filter_arena;
    int filter_slot_limit = 0;
    // The sources' ids in the same order: looking one up reads these few
    // lines instead of every source record.
    std::vector<int> source_ids;
    std::vector<source_queue> queues;  // in the same order
    // Where find_source looks first: after the source it found last.
    size_t next_guess = 0;
    std::mutex mutex;
    float* mix;
    std::vector<vellamund_mixer_block*> pool;  // free nodes; capacity covers every node
    std::vector<float*> spare_blocks;          // free spare blocks; capacity covers every one
    int spare_count = 0;
    // A plain render's terms, and the talker blocks they read in place,
    // counted until the sum is done; room for every source.
    std::vector<dsp_mix_term> terms;
    std::vector<const vellamund_block_slot*> summed_blocks;
    // Spare blocks read in place by this render, given back when it ends.
    std::vector<float*> lent_blocks;
    int node_count;
    int queue_limit;
    int reader = 0;
    // Blocks still to be delivered after the last queued block so that
    // reverberation and downstream delays play out instead of waiting in
    // the state until the next talk spurt.
    int hangover;
};
