#pragma once

// Moves a talker's voice from one processing path to another when the two
// delay it by different amounts, without a gap, a doubled stretch or a dip.
//
// Each path's output is kept as a stream with a short history. What is heard
// is one stream read some extra delay behind its newest sample. A switch
// walks from the heard read point to the wanted stream's newest sample in
// jumps of whole pitch periods (the lag at which the two stretches match
// best), each cross-faded over a few milliseconds, so that a voiced sound
// goes on in phase; a remainder shorter than a period is taken up by playing
// slightly slower (never faster, so no sample step grows). In a pause, or
// when streams line up in time, the jump is made at once. Everything is
// allocated at construction.
#include <cstdint>

#include "dsp/primitives/vellamund_chunk_heap.h"

class vellamund_voice_splice {
public:
    static constexpr int max_streams = 3;

    // frames: the block length; longest_delay: the largest difference of
    // two streams' delays this splice bridges.
    vellamund_voice_splice(int frames, int streams, int longest_delay);
    // Splices that take each other's output refer to each other.
    vellamund_voice_splice(const vellamund_voice_splice&) = delete;
    vellamund_voice_splice& operator=(const vellamund_voice_splice&) = delete;

    // A stream's own delay behind the common input, and how long it needs
    // after a fresh start before its output is its settled self.
    void set_delay(int stream, int delay, int settle = 0);
    int get_delay(int stream) const { return delays[stream]; }

    // Starts a block: the wanted stream. Afterwards running() tells which
    // streams must be written this block.
    void begin_block(int target);
    bool running(int stream) const;
    // This block of a stream. fresh: its producer starts from a cleared
    // state now, so what it gives before its delay has passed is silence.
    // upstream: the splice whose render gave block (left as it gave it),
    // if any; while both splices are settled, the samples are read from
    // where upstream keeps them instead of being copied again. A stream
    // written so is written every block, after upstream's write, as long as
    // its history is read.
    void write(int stream, const float* block, bool fresh, const vellamund_voice_splice* upstream = nullptr);
    // The block heard. When nothing is switching and out is the buffer last
    // written to the heard stream, the block is left where it is: that
    // buffer must hold what was written until then.
    void render(float* out);

    // Forgets every stream's history and hears stream at its own delay.
    void restart(int stream);

    int heard_stream() const { return current; }
    // For tools that compare the voice heard with each path's own output:
    // copies the block a stream was given in this block into dst (frames
    // floats) and returns how many of its first samples came before the
    // stream's producer had settled; -1, copying nothing, when the stream
    // was not written in this block.
    int newest_block(int stream, float* dst) const;
    // Delay of what is heard now behind the common input, in samples.
    double heard_delay() const { return delays[current] + extra; }
    bool settled() const { return current == target && extra == 0.0 && !fading; }

private:
    struct stream_history {
        vellamund_chunk_vector<float> ring;
        int64_t first_valid = 0;  // earliest time whose sample belongs to the running producer
        int64_t last_block = -1;  // block index of the last write
    };

    // A sample between samples by a straight line (comparisons) or by the
    // band-limited interpolator (what is heard).
    float read(int stream, double delay_behind, int64_t t) const;
    float read_heard(int stream, double delay_behind, int64_t t) const;
    static const std::vector<float>& interpolation_table();
    // The largest step between the samples within reach of a read position
    // (the interpolator's taps reach half their count either side).
    double local_step(int stream, double delay_behind, int64_t t, int reach) const;
    bool readable(int stream, double delay_behind, int64_t t, int length) const;
    void decide(int64_t t);
    // Similarity of the heard stretch at t with the stream read at delay_behind.
    double similarity(int stream, double delay_behind, int64_t t, double* energy);
    void start_fade(int stream, double delay_behind, double correlation);
    // Mean square of what a move of the delay by moved repeats or skips,
    // arriving in stream at delay_behind (or, where that stream has not kept
    // it, in the heard one); -1 when it cannot be read.
    double between_energy(int stream, double delay_behind, double moved, int64_t t) const;
    // Whether the voice keeps its level across a jump that moves its delay
    // by moved, arriving in stream at delay_behind.
    bool steady_across(int stream, double delay_behind, double moved, int64_t t, double heard_energy) const;
    // Mean square of a stream read at delay_behind over [from, from +
    // length), as far as it can be read; -1 when fewer than least samples can.
    double mean_square(int stream, double delay_behind, int64_t from, int length, int least) const;
    // The same of the voice at a delay behind the common input, from stream
    // or, where it cannot be read there, from the heard one.
    double voice_mean_square(int stream, double delay, int64_t from, int length, int least) const;
    void gather(int stream, double delay_behind, int64_t t, int length, float* dst) const;
    // The stream's block written this time, from its ring.
    void copy_newest(int stream, float* out) const;
    // This block's render gave block (of that length, at that time) from
    // a ring: heard_source's.
    bool gave(const float* block, int64_t at, int length) const;
    // Copies the borrowed samples into their ring.
    void settle_borrowed();
    // The stretches of a stream that the lags of a search would read, in
    // one span (slot 0 the wanted stream, 1 the heard one), with running
    // sums of their squares.
    void prepare_span(int slot, int stream, double heard_at, double direction, int64_t t);
    double span_similarity(int slot, int offset, double heard_sum) const;

    const int frames;
    const int stream_count;
    const double block_decay;  // what the envelope keeps of itself per block
    int capacity;
    int64_t mask;
    int delays[max_streams] = {0, 0, 0};
    int settles[max_streams] = {0, 0, 0};
    stream_history history[max_streams];

    int64_t now = 0;  // time just after the newest sample
    int64_t block_index = 0;
    int target = 0;
    int current = 0;
    double extra = 0.0;  // extra delay of the heard read point behind its stream's newest sample
    bool fading = false;
    int fade_stream = 0;
    double fade_extra = 0.0;
    int fade_position = 0;
    int fade_length_now = 0;
    bool fade_held = false;  // a fade longer than a jump's, held back like one
    double fade_correlation = 1.0;
    double fade_weight = 0.0;          // weight of the new stretch in the last sample
    double fade_last[2] = {0.0, 0.0};  // the last samples the fade read from either stream
    double previous_out = 0.0;         // the last sample heard
    bool slowing = false;
    double slow_target = -1.0;  // extra delay at which slowing stops
    int64_t next_decision = 0;
    int64_t next_jump = 0;  // no jump before this time
    int64_t switch_started = 0;
    double envelope = 0.0;  // recent mean square of what is heard
    // The heard stream's block written this time while nothing switches,
    // its energy and its block index.
    const float* heard_block = nullptr;
    double heard_block_energy = 0.0;
    int64_t heard_block_index = -1;
    // The ring that holds the heard block's samples (this splice's own, or
    // the one it borrowed them from), and where this block's render put them.
    const vellamund_voice_splice* heard_source = nullptr;
    int heard_source_stream = 0;
    const float* given = nullptr;
    int64_t given_index = -1;
    // Samples of a stream from time `from` up to `until` that lie in
    // source's ring of source_stream instead of this one's, until settled.
    struct borrowed_history {
        const vellamund_voice_splice* source = nullptr;
        int source_stream = 0;
        int stream = 0;
        int64_t from = 0;
        int64_t until = 0;
    };
    borrowed_history borrowed;

    const std::vector<float>* interpolation = nullptr;
    vellamund_chunk_vector<float> heard_scratch;
    vellamund_chunk_vector<float> candidate_scratch;
    vellamund_chunk_vector<float> fade_shape;
    vellamund_chunk_vector<float> spans[2];
    vellamund_chunk_vector<double> span_energy[2];
};
