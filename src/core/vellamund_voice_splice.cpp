#include "core/vellamund_voice_splice.h"

#include <algorithm>
#include <cmath>

#include "dsp/primitives/vellamund_dsp.h"

namespace {
// Cross-fade of a jump and the stretch compared to find it: 5.3 ms, long
// enough to hide the seam, short enough to stay within one vowel.
constexpr int fade_length = 256;
// Decisions are taken at most this often while a switch is under way.
constexpr int decision_hop = 128;
// Jumps are whole pitch periods of voices from 800 Hz down to 75 Hz.
constexpr int shortest_lag = 60;
constexpr int longest_lag = 640;
// Stretches this alike are joined without an audible seam (a cross-fade of
// two stretches correlated at 0.85 keeps their level within 0.4 dB).
constexpr double alike = 0.85;
// Playing 1/32 slower (half a semitone) takes up a part period within a
// quarter of a second; reading never runs faster than the voice.
constexpr double slow_down = 1.0 / 32.0;
// Audio read between samples (the voice played slower, or a jump by a
// fraction of a sample) comes from a windowed-sinc interpolator: a straight
// line between samples would take up to 3 dB off sibilants and noise.
constexpr int interpolation_taps = 16;
constexpr int interpolation_phases = 128;
// A jump is made only where the voice holds its level within 2 dB across
// the stretch it repeats or skips, and at most once in twice that stretch
// beside its fade (so a short loud syllable is not repeated over and over).
constexpr double steady = 1.585;
// Either side of what a jump repeats or skips, the span whose level it is
// weighed against: half the 20 ms over which a level is heard.
constexpr int side_span = 480;
// A heard delay this close to the wanted one is on it.
constexpr double in_line = 0.25;
// A switch that finds no seam after half a second makes one anyway.
constexpr int64_t deadline = 24000;
// Both stretches 30 dB below the voice's recent level: a pause.
constexpr double quiet = 1e-3;
}  // namespace

vellamund_voice_splice::vellamund_voice_splice(int frames, int streams, int longest_delay)
    : frames(frames), stream_count(streams), block_decay(std::exp(-static_cast<double>(frames) / 48000.0)) {
    // The heard read point may lag its stream by the longest delay
    // difference, a period of overshoot and what slowing down adds; the
    // comparison needs a stretch and a lag range beyond that.
    int needed = longest_delay + 3 * longest_lag + 2 * frames + fade_length + interpolation_taps + 4;
    capacity = 1;
    while (capacity < needed) capacity *= 2;
    mask = capacity - 1;
    for (int s = 0; s < stream_count; s++) history[s].ring.assign(static_cast<size_t>(capacity), 0.0f);
    heard_scratch.resize(fade_length);
    candidate_scratch.resize(static_cast<size_t>(fade_length));
    for (int slot = 0; slot < 2; slot++) {
        spans[slot].resize(static_cast<size_t>(longest_lag - shortest_lag + fade_length));
        span_energy[slot].resize(spans[slot].size() + 1);
    }
    interpolation = &interpolation_table();
    fade_shape.resize(fade_length);
    for (int i = 0; i < fade_length; i++) {
        const double s = std::sin(1.5707963267948966 * (i + 0.5) / fade_length);
        fade_shape[static_cast<size_t>(i)] = static_cast<float>(s * s);
    }
}

void vellamund_voice_splice::set_delay(int stream, int delay, int settle) {
    delays[stream] = delay;
    settles[stream] = settle;
}

void vellamund_voice_splice::restart(int stream) {
    for (int s = 0; s < stream_count; s++) history[s].last_block = -1;
    target = current = stream;
    extra = 0.0;
    fading = false;
    slowing = false;
    slow_target = -1.0;
    envelope = 0.0;
    heard_block_index = -1;
    settle_borrowed();
}

void vellamund_voice_splice::begin_block(int wanted) {
    // Borrowed blocks that the last block did not add to are copied while
    // their source still holds them.
    if (borrowed.source != nullptr && borrowed.until != now) settle_borrowed();
    if (wanted != target) {
        target = wanted;
        switch_started = now;
        next_decision = now;
    }
    block_index++;
    now += frames;
}

bool vellamund_voice_splice::running(int stream) const {
    return stream == current || stream == target || (fading && stream == fade_stream);
}

void vellamund_voice_splice::write(int stream, const float* block, bool fresh, const vellamund_voice_splice* upstream) {
    stream_history& h = history[stream];
    const int64_t start = now - frames;
    if (fresh) {
        h.first_valid = start + delays[stream] + settles[stream];
    } else if (h.last_block != block_index - 1) {
        h.first_valid = start;
    }
    h.last_block = block_index;
    const bool heard = stream == current && settled() && !slowing;
    if (heard && upstream != nullptr && upstream->gave(block, now, frames)) {
        // The samples lie in the ring that upstream's heard block came
        // from; while they keep coming from there, they are not copied.
        const vellamund_voice_splice* source = upstream->heard_source;
        const int source_stream = upstream->heard_source_stream;
        // The source keeps them at least as long as this ring would.
        if (source != this && source->capacity >= capacity) {
            if (borrowed.source != nullptr && (borrowed.source != source || borrowed.source_stream != source_stream ||
                                               borrowed.stream != stream || borrowed.until != start)) {
                settle_borrowed();
            }
            if (borrowed.source == nullptr) borrowed = borrowed_history{source, source_stream, stream, start, now};
            borrowed.until = now;
            heard_block = block;
            heard_block_energy = upstream->heard_block_energy;
            heard_block_index = block_index;
            heard_source = source;
            heard_source_stream = source_stream;
            return;
        }
    }
    if (borrowed.source != nullptr && borrowed.stream == stream) settle_borrowed();
    const int offset = static_cast<int>(start & mask);
    const int first = std::min(frames, capacity - offset);
    std::copy_n(block, first, h.ring.data() + offset);
    std::copy_n(block + first, frames - first, h.ring.data());
    if (heard) {
        // This block is what render gives: its energy is taken now, while
        // it is at hand, and a render into this same buffer leaves it there.
        heard_block = block;
        heard_block_energy = dsp_sum_of_squares(block, frames);
        heard_block_index = block_index;
        heard_source = this;
        heard_source_stream = stream;
    }
}

bool vellamund_voice_splice::gave(const float* block, int64_t at, int length) const {
    return given_index == block_index && given == block && now == at && frames == length;
}

void vellamund_voice_splice::settle_borrowed() {
    if (borrowed.source == nullptr) return;
    const borrowed_history b = borrowed;
    borrowed.source = nullptr;
    const vellamund_voice_splice& source = *b.source;
    const float* from = source.history[b.source_stream].ring.data();
    float* to = history[b.stream].ring.data();
    // What this ring would hold of them, in runs that wrap in neither ring.
    // Those the source has written over since (it went on by a block before
    // this stream was written again) lie where that write goes: they are
    // not needed.
    const int64_t kept_from = source.history[b.source_stream].last_block * source.frames - source.capacity;
    for (int64_t t = std::max({b.from, b.until - capacity, kept_from}); t < b.until;) {
        const int64_t from_offset = t & source.mask, to_offset = t & mask;
        const int64_t run = std::min({b.until - t, source.capacity - from_offset, capacity - to_offset});
        std::copy_n(from + from_offset, run, to + to_offset);
        t += run;
    }
}

int vellamund_voice_splice::newest_block(int stream, float* dst) const {
    const stream_history& h = history[stream];
    if (h.last_block != block_index) return -1;
    const int64_t start = now - frames;
    const int offset = static_cast<int>(start & mask);
    const int first = std::min(frames, capacity - offset);
    std::copy_n(h.ring.data() + offset, first, dst);
    std::copy_n(h.ring.data(), frames - first, dst + first);
    return static_cast<int>(std::min<int64_t>(frames, std::max<int64_t>(0, h.first_valid - start)));
}

bool vellamund_voice_splice::readable(int stream, double delay_behind, int64_t t, int length) const {
    const stream_history& h = history[stream];
    if (h.last_block != block_index || delay_behind < 0.0) return false;
    const double first = static_cast<double>(t) - delay_behind;
    const double last = first + length - 1;
    if (last > static_cast<double>(now - 1)) return false;
    return std::floor(first) >= static_cast<double>(std::max(h.first_valid, now - capacity + 1));
}

const std::vector<float>& vellamund_voice_splice::interpolation_table() {
    // One 16-tap windowed sinc per 1/128 of a sample (Blackman window, each
    // phase summing to 1), made once and shared by every splice.
    static const std::vector<float> table = [] {
        std::vector<float> h(static_cast<size_t>(interpolation_phases * interpolation_taps));
        const double pi = 3.14159265358979323846;
        const double half = interpolation_taps / 2;
        for (int p = 0; p < interpolation_phases; p++) {
            const double fraction = static_cast<double>(p) / interpolation_phases;
            double sum = 0.0;
            for (int k = 0; k < interpolation_taps; k++) {
                // The position lies between samples 7 and 8 of the taps.
                const double x = k - (half - 1) - fraction;
                const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
                const double u = (x + half) / (2.0 * half);
                const double window = 0.42 - 0.5 * std::cos(2.0 * pi * u) + 0.08 * std::cos(4.0 * pi * u);
                h[static_cast<size_t>(p * interpolation_taps + k)] = static_cast<float>(sinc * window);
                sum += sinc * window;
            }
            for (int k = 0; k < interpolation_taps; k++)
                h[static_cast<size_t>(p * interpolation_taps + k)] =
                    static_cast<float>(h[static_cast<size_t>(p * interpolation_taps + k)] / sum);
        }
        return h;
    }();
    return table;
}

float vellamund_voice_splice::read_heard(int stream, double delay_behind, int64_t t) const {
    const double position = static_cast<double>(t) - delay_behind;
    const double whole = std::floor(position);
    auto index = static_cast<int64_t>(whole);
    const float* ring = history[stream].ring.data();
    int phase = static_cast<int>(std::lround((position - whole) * interpolation_phases));
    if (phase == interpolation_phases) {
        phase = 0;
        index++;
    }
    if (phase == 0) return ring[index & mask];
    // Too near the newest sample or the stream's start for the taps: a
    // straight line.
    const int64_t first = index - (interpolation_taps / 2 - 1);
    if (index + interpolation_taps / 2 > now - 1 || first < history[stream].first_valid)
        return read(stream, delay_behind, t);
    const float* h = interpolation->data() + phase * interpolation_taps;
    float sum = 0.0f;
    for (int k = 0; k < interpolation_taps; k++) sum += ring[(first + k) & mask] * h[k];
    return sum;
}

double vellamund_voice_splice::local_step(int stream, double delay_behind, int64_t t, int reach) const {
    const auto index = static_cast<int64_t>(std::floor(static_cast<double>(t) - delay_behind));
    const float* ring = history[stream].ring.data();
    double step = 0.0;
    for (int64_t j = index - reach + 2; j <= index + reach && j <= now - 1; j++)
        step = std::max(step, double(std::fabs(ring[j & mask] - ring[(j - 1) & mask])));
    return step;
}

float vellamund_voice_splice::read(int stream, double delay_behind, int64_t t) const {
    const double position = static_cast<double>(t) - delay_behind;
    const double whole = std::floor(position);
    const auto index = static_cast<int64_t>(whole);
    const float* ring = history[stream].ring.data();
    const float a = ring[index & mask];
    const auto fraction = static_cast<float>(position - whole);
    if (fraction == 0.0f) return a;
    return a + (ring[(index + 1) & mask] - a) * fraction;
}

void vellamund_voice_splice::copy_newest(int stream, float* out) const {
    const float* ring = history[stream].ring.data();
    const int offset = static_cast<int>((now - frames) & mask);
    const int first = std::min(frames, capacity - offset);
    std::copy_n(ring + offset, first, out);
    std::copy_n(ring, frames - first, out + first);
}

void vellamund_voice_splice::gather(int stream, double delay_behind, int64_t t, int length, float* dst) const {
    for (int j = 0; j < length; j++) dst[j] = read(stream, delay_behind, t + j);
}

double vellamund_voice_splice::similarity(int stream, double delay_behind, int64_t t, double* energy) {
    gather(stream, delay_behind, t, fade_length, candidate_scratch.data());
    double cross = 0.0, heard = 0.0, other = 0.0;
    for (int j = 0; j < fade_length; j++) {
        const double a = heard_scratch[static_cast<size_t>(j)];
        const double b = candidate_scratch[static_cast<size_t>(j)];
        cross += a * b;
        heard += a * a;
        other += b * b;
    }
    if (energy) *energy = other / fade_length;
    return heard > 0.0 && other > 0.0 ? cross / std::sqrt(heard * other) : 0.0;
}

void vellamund_voice_splice::prepare_span(int slot, int stream, double heard_at, double direction, int64_t t) {
    // The lag whose stretch comes first in time: the shortest when reading
    // later (less delay), the longest when reading earlier.
    const int first_lag = direction < 0.0 ? shortest_lag : longest_lag;
    const double first_extra = heard_at + direction * first_lag - delays[stream];
    float* span = spans[slot].data();
    const int length = static_cast<int>(spans[slot].size());
    // Lags that would read ahead of the newest sample are never used (not
    // readable); their part of the span holds whatever the ring has.
    gather(stream, first_extra, t, length, span);
    double* energy = span_energy[slot].data();
    energy[0] = 0.0;
    for (int i = 0; i < length; i++) energy[i + 1] = energy[i] + static_cast<double>(span[i]) * span[i];
}

double vellamund_voice_splice::span_similarity(int slot, int offset, double heard_sum) const {
    const float* candidate = spans[slot].data() + offset;
    const float* heard = heard_scratch.data();
    double cross = 0.0;
    for (int j = 0; j < fade_length; j++) cross += static_cast<double>(heard[j]) * candidate[j];
    const double other =
        span_energy[slot][static_cast<size_t>(offset + fade_length)] - span_energy[slot][static_cast<size_t>(offset)];
    return heard_sum > 0.0 && other > 0.0 ? cross / std::sqrt(heard_sum * other) : 0.0;
}

double vellamund_voice_splice::between_energy(int stream, double delay_behind, double moved, int64_t t) const {
    // A move of the delay repeats (moved > 0) or skips the voice between the
    // two read points: in the arriving stream, the stretch that follows the
    // arrival or the one that leads up to it; where that stream has not
    // kept it (it has just started), the same voice in the heard stream.
    const int length = static_cast<int>(std::lround(std::fabs(moved)));
    if (length == 0) return 0.0;
    const int64_t from = moved > 0.0 ? t : t - length;
    return voice_mean_square(stream, delays[stream] + delay_behind, from, length, length);
}

double vellamund_voice_splice::voice_mean_square(int stream, double delay, int64_t from, int length, int least) const {
    const double first = mean_square(stream, delay - delays[stream], from, length, least);
    if (first >= 0.0 || stream == current) return first;
    return mean_square(current, delay - delays[current], from, length, least);
}

bool vellamund_voice_splice::steady_across(int stream, double delay_behind, double moved, int64_t t,
                                           double heard_energy) const {
    // Over a steady stretch a jump leaves the level as it was; over an onset
    // or a decay it stretches or cuts a louder part. The stretch between and
    // the two stretches at the seam must be alike in level. What cannot be
    // read cannot be shown steady: the jump waits.
    const double between = between_energy(stream, delay_behind, moved, t);
    if (between < 0.0) return false;
    if (!readable(stream, delay_behind, t, fade_length)) return true;
    double arriving = 0.0;
    for (int j = 0; j < fade_length; j++) {
        const double v = read(stream, delay_behind, t + j);
        arriving += v * v;
    }
    arriving /= fade_length;
    const double floor = 1e-12;
    const double lowest = std::min({between, arriving, heard_energy}) + floor;
    const double highest = std::max({between, arriving, heard_energy}) + floor;
    if (highest > steady * lowest) return false;
    // Heard over a longer span, a jump takes out (or doubles) the stretch
    // between and joins what lies either side of it. Where that stretch is a
    // short burst louder than both sides (a breath, a plosive), or a gap
    // quieter than both, every window across the seam comes out quieter (or
    // louder) than the voice read at either delay; on a rise or a fall it
    // lies between them.
    if (moved == 0.0) return true;
    const double heard_at = delays[current] + extra, arriving_at = delays[stream] + delay_behind;
    const double before = moved < 0.0 ? voice_mean_square(current, heard_at, t - side_span, side_span, fade_length)
                                      : voice_mean_square(stream, arriving_at, t - side_span, side_span, fade_length);
    const double after = moved < 0.0 ? voice_mean_square(stream, arriving_at, t, side_span, fade_length)
                                     : voice_mean_square(current, heard_at, t, side_span, fade_length);
    if (before < 0.0 || after < 0.0) return false;
    return between + floor <= steady * (std::max(before, after) + floor) &&
           std::min(before, after) + floor <= steady * (between + floor);
}

double vellamund_voice_splice::mean_square(int stream, double delay_behind, int64_t from, int length, int least) const {
    // Only the part that can be read: a stream's history begins at its
    // start and ends at its newest sample (the line reads one beyond).
    const stream_history& h = history[stream];
    if (h.last_block != block_index || delay_behind < 0.0) return -1.0;
    const auto earliest = static_cast<int64_t>(
        std::ceil(static_cast<double>(std::max(h.first_valid, now - capacity + 1)) + delay_behind));
    const auto latest = static_cast<int64_t>(std::floor(static_cast<double>(now - 2) + delay_behind));
    const int64_t first = std::max(from, earliest);
    const int64_t last = std::min(from + length - 1, latest);
    if (last - first + 1 < least) return -1.0;
    double sum = 0.0;
    for (int64_t j = first; j <= last; j++) {
        const double v = read(stream, delay_behind, j);
        sum += v * v;
    }
    return sum / static_cast<double>(last - first + 1);
}

void vellamund_voice_splice::start_fade(int stream, double delay_behind, double correlation) {
    fading = true;
    fade_stream = stream;
    fade_extra = delay_behind;
    fade_position = 0;
    fade_correlation = std::min(1.0, std::max(-0.9, correlation));
    fade_length_now = fade_length;
    fade_held = false;
    fade_weight = 0.0;
    slowing = false;
}

void vellamund_voice_splice::decide(int64_t t) {
    next_decision = t + decision_hop;
    if (current == target && extra == 0.0) return;
    const double heard_at = delays[current] + extra;
    const double difference = heard_at - delays[target];
    const bool goal_readable = readable(target, 0.0, t, fade_length);

    // Lined up in time: the streams differ only in their processing.
    if (std::fabs(difference) < 1e-9 && readable(target, 0.0, t, 1)) {
        start_fade(target, 0.0, 1.0);
        // Over a whole block, which hides a difference in processing best.
        // A voice that has come to the wanted delay by steps and slowing
        // reads its stream at another point than the wanted one: the fade
        // is held back where both are steep, as a jump's is.
        fade_length_now = frames;
        fade_held = extra != 0.0;
        return;
    }
    // Two streams of one delay (a stage that delays nothing): until the
    // wanted one has settled the voice stays where it is, as a jump would
    // only move it off the delay both share.
    if (extra == 0.0 && delays[current] == delays[target]) return;
    // On the wanted delay already, its stream not yet settled: the voice
    // waits there. Moving on would leave the delay it has reached, and
    // coming back would skip or repeat speech.
    if (std::fabs(difference) <= in_line && !readable(target, 0.0, t, 1)) {
        slowing = false;
        return;
    }
    // The comparisons below look a fade's length ahead.
    if (t + fade_length > now) {
        next_decision = now;
        return;
    }
    gather(current, extra, t, fade_length, heard_scratch.data());
    double heard_energy = 0.0;
    for (float x : heard_scratch) heard_energy += static_cast<double>(x) * x;
    heard_energy /= fade_length;
    double goal_match = -1.0;
    if (goal_readable) {
        double goal_energy = 0.0;
        goal_match = similarity(target, 0.0, t, &goal_energy);
        // Late in a switch a quieter stretch than a pause will do: a cut
        // there is less heard than one at the deadline, wherever that falls.
        const double late_part = std::max(0.0, 2.0 * static_cast<double>(t - switch_started) / deadline - 1.0);
        const double quiet_enough = quiet * std::pow(10.0, 1.5 * std::min(1.0, late_part));
        // A pause only if what the move repeats or skips is quiet as well
        // (a click or a short word between two quiet stretches is not), as
        // far as it can be read at all.
        const double between = between_energy(target, 0.0, -difference, t);
        const bool pause = std::max(heard_energy, goal_energy) <= quiet_enough * envelope && between >= 0.0 &&
                           between <= quiet_enough * envelope;
        if (pause || t - switch_started >= deadline) {
            // In a pause or at the deadline the fade keeps the power of
            // unlike stretches, as far as they are correlated.
            start_fade(target, 0.0, goal_match >= alike ? 1.0 : std::max(-0.9, goal_match));
            return;
        }
    }
    // The best jump of a whole period towards the goal (or past it, when
    // more delay is wanted), in the wanted stream where it reaches, else in
    // the heard one; without any, the period alone, from the heard stream.
    double period = 0.0;
    int jump_stream = -1;
    double jump_extra = 0.0;
    double jump_match = -1.0;
    double heard_sum = 0.0;
    for (float v : heard_scratch) heard_sum += static_cast<double>(v) * v;
    for (int pass = 0; pass < 2 && period == 0.0; pass++) {
        const double direction = pass == 1 ? 1.0 : (difference > 0.0 ? -1.0 : 1.0);
        // Every lag's stretch of a stream lies in one span, gathered once.
        if (pass == 0 && target != current) prepare_span(0, target, heard_at, direction, t);
        prepare_span(1, current, heard_at, direction, t);
        double best = -1.0, before_best = -1.0, after_best = -1.0, previous_match = -1.0;
        int best_lag = 0, best_stream = -1, previous_stream = -1;
        for (int lag = shortest_lag; lag <= longest_lag; lag++) {
            const double at = heard_at + direction * lag;
            // More delay is wanted: the voice steps up to the goal's delay in
            // the heard stream and never past it, then crosses over in line.
            if (pass == 0 && difference < 0.0 && at > delays[target]) break;
            int stream = -1;
            if (pass == 0 && at >= delays[target] && readable(target, at - delays[target], t, fade_length)) {
                stream = target;
            } else if (at >= delays[current] && readable(current, at - delays[current], t, fade_length)) {
                stream = current;
            }
            if (stream < 0) {
                previous_stream = -1;
                continue;
            }
            const int offset = direction < 0.0 ? lag - shortest_lag : longest_lag - lag;
            const double match = span_similarity(stream == current ? 1 : 0, offset, heard_sum);
            if (best_stream >= 0 && previous_stream == best_stream && stream == best_stream && lag == best_lag + 1)
                after_best = match;
            if (match > best) {
                best = match;
                best_lag = lag;
                best_stream = stream;
                before_best = previous_stream == stream ? previous_match : -1.0;
                after_best = -1.0;
            }
            previous_match = match;
            previous_stream = stream;
        }
        // Only a true peak is a period: one cut off by the search's reach
        // is not.
        if (best_stream < 0 || best < alike || before_best <= -1.0 || after_best <= -1.0) continue;
        // The peak between whole samples, from the parabola through the
        // neighbouring lags, keeps the seam in phase for any pitch.
        double lag = best_lag;
        if (before_best > -1.0 && after_best > -1.0) {
            const double curvature = before_best - 2.0 * best + after_best;
            if (curvature < 0.0) lag += std::max(-0.5, std::min(0.5, 0.5 * (before_best - after_best) / curvature));
        }
        period = lag;
        if (pass == 0) {
            jump_stream = best_stream;
            jump_extra = heard_at + direction * lag - delays[best_stream];
            jump_match = best;
        }
    }
    if (period > 0.0) {
        // The goal is reached in phase when the delays differ by whole periods.
        const double periods = std::round(difference / period);
        // Late in a switch (speech whose pitch keeps moving) alike is enough.
        const bool late = t - switch_started >= deadline * 4 / 5;
        const bool in_phase = std::fabs(difference - periods * period) <= in_line;
        if (goal_readable && goal_match >= alike && (late || in_phase) &&
            (std::fabs(difference) <= in_line ||
             (t >= next_jump && steady_across(target, 0.0, -difference, t, heard_energy)))) {
            next_jump = t + fade_length + 2 * static_cast<int64_t>(std::fabs(difference));
            start_fade(target, 0.0, 1.0);
            return;
        }
        const bool overshoots =
            difference > 0.0 && jump_stream >= 0 && jump_extra + delays[jump_stream] < delays[target];
        if (jump_stream >= 0 && jump_match >= alike && !overshoots && t >= next_jump &&
            readable(jump_stream, jump_extra, t, fade_length) &&
            steady_across(jump_stream, jump_extra, jump_extra + delays[jump_stream] - heard_at, t, heard_energy)) {
            next_jump = t + fade_length + 2 * static_cast<int64_t>(period);
            start_fade(jump_stream, jump_extra, 1.0);
            return;
        }
        // Play slower until the delays differ by whole periods (or not at all).
        const double slack = std::ceil(difference / period - 1e-9) * period - difference;
        slow_target = extra + (difference < 0.0 && -difference < period ? -difference : slack);
    } else if (difference < 0.0) {
        // No period to step by: slower, up to the wanted delay and no further.
        slow_target = extra - difference;
    } else {
        // No period, and slowing would only widen the gap: wait for one, a
        // pause or the deadline.
        slowing = false;
        slow_target = -1.0;
        return;
    }
    // Nothing fits yet: play a little slower, unless the heard stream has no
    // older audio to give.
    slowing = readable(current, extra + frames * slow_down + decision_hop, t, fade_length);
}

void vellamund_voice_splice::render(float* out) {
    const int64_t start = now - frames;
    if (settled() && !slowing) {
        // Nothing to decide or fade: the heard stream's newest block, as
        // the sample loop below would read it, and its energy in sixteen
        // running sums (the squares are exact; only the rounding of the sum
        // may differ from the loop's, which the pause test's margin does not
        // notice). Written this block, it is in place already when out is
        // the buffer it came from, and its energy is known.
        double block_energy;
        if (heard_block_index == block_index && history[current].last_block == block_index) {
            if (out != heard_block) {
                settle_borrowed();
                copy_newest(current, out);
            }
            block_energy = heard_block_energy;
            // What a splice after this one gets: these samples, as kept in
            // the heard block's ring.
            given = out;
            given_index = block_index;
        } else {
            settle_borrowed();
            copy_newest(current, out);
            block_energy = dsp_sum_of_squares(out, frames);
        }
        envelope = std::max(block_energy / frames, envelope * block_decay);
        previous_out = out[frames - 1];
        return;
    }
    // The loop below reads the rings.
    settle_borrowed();
    double block_energy = 0.0;
    for (int i = 0; i < frames; i++) {
        const int64_t t = start + i;
        if (!fading && !(current == target && extra == 0.0) && t >= next_decision) {
            decide(t);
        }
        // Where this sample is read from, before a fade's end or slowing moves it.
        const int read_stream = current, read_fade_stream = fade_stream;
        const double read_extra = extra, read_fade_extra = fade_extra;
        const bool read_fading = fading;
        float y;
        if (fading) {
            auto shape = [](int position, int length) {
                if (position >= length) return 1.0;
                const double s = std::sin(1.5707963267948966 * (position + 0.5) / length);
                return s * s;
            };
            double w = fade_length_now == fade_length && fade_position < fade_length
                           ? fade_shape[static_cast<size_t>(fade_position)]
                           : shape(fade_position, fade_length_now);
            const double a = read_heard(current, extra, t);
            const double b = read_heard(fade_stream, fade_extra, t);
            // The streams' previous samples at the same read points: a fade
            // reads both at fixed points, so after its first sample they are
            // the ones read just before.
            const double a_before = fade_position > 0 ? fade_last[0] : read_heard(current, extra, t - 1);
            const double b_before = fade_position > 0 ? fade_last[1] : read_heard(fade_stream, fade_extra, t - 1);
            fade_last[0] = a;
            fade_last[1] = b;
            if (fade_correlation >= 1.0 && (fade_length_now == fade_length || fade_held)) {
                // Two stretches alike but not equal (a period apart, or two
                // paths' versions of the same voice): moving the weight while
                // both are steep adds their difference to the step. The weight
                // moves only as far as keeps the step within the larger of
                // the two streams' own steps here and catches up where they
                // are flat; the fade is never slower than its shape over
                // twice its length.
                const double budget = std::max(std::fabs(a - a_before), std::fabs(b - b_before)) * (1.0 - 1e-6);
                const double apart = b - a;
                double lowest = 0.0, highest = 1.0;
                if (apart != 0.0) {
                    lowest = (previous_out - budget - a) / apart;
                    highest = (previous_out + budget - a) / apart;
                    if (lowest > highest) std::swap(lowest, highest);
                }
                // The previous sample's weight always keeps the step within
                // the budget.
                lowest = std::min(lowest, fade_weight);
                highest = std::max(highest, fade_weight);
                w = std::max(shape(fade_position, 2 * fade_length_now), std::min(highest, std::max(lowest, w)));
                w = std::min(1.0, w);
                y = static_cast<float>(a + w * apart);
            } else {
                // Keeps the power of two stretches correlated by rho: plain
                // linear weights when they are alike.
                const double rho = fade_correlation;
                const double norm = 1.0 / std::sqrt((1.0 - w) * (1.0 - w) + w * w + 2.0 * rho * w * (1.0 - w));
                y = static_cast<float>(((1.0 - w) * a + w * b) * norm);
                // Raising the power of unlike stretches must not raise the
                // steps beyond either stream's own.
                if (rho < 1.0 && fade_position > 0) {
                    const double budget = std::max(std::fabs(a - a_before), std::fabs(b - b_before));
                    y = static_cast<float>(std::min(previous_out + budget, std::max(previous_out - budget, double(y))));
                }
            }
            fade_weight = w;
            ++fade_position;
            // Done when the weight has come as far as the shape's last step.
            if (fade_position >= fade_length_now && w >= shape(fade_length_now - 1, fade_length_now)) {
                fading = false;
                current = fade_stream;
                extra = fade_extra;
                next_decision = t + 1;
            }
        } else {
            y = read_heard(current, extra, t);
            if (slowing) {
                extra += slow_down;
                // Slowing towards a whole number of periods stops exactly on it.
                if (slow_target >= 0.0 && extra >= slow_target) {
                    extra = slow_target;
                    slowing = false;
                    slow_target = -1.0;
                    next_decision = t + 1;
                }
            }
        }
        // Between samples the interpolator may step a little further than
        // the samples it reads; held to their own steps there.
        auto between = [](double delay_behind) {
            return std::fabs(delay_behind - std::round(delay_behind)) * interpolation_phases >= 0.5;
        };
        double bound = -1.0;
        if (between(read_extra) || (read_fading && between(read_fade_extra))) {
            // Most steps are within the two steps either side of the read
            // position; only the rest look at every step the taps span.
            const double step = std::fabs(y - previous_out);
            bound = local_step(read_stream, read_extra, t, 1);
            if (read_fading) bound = std::max(bound, local_step(read_fade_stream, read_fade_extra, t, 1));
            if (step > bound) {
                bound = local_step(read_stream, read_extra, t, interpolation_taps / 2);
                if (read_fading)
                    bound = std::max(bound, local_step(read_fade_stream, read_fade_extra, t, interpolation_taps / 2));
            }
        }
        if (bound >= 0.0)
            y = static_cast<float>(std::min(previous_out + bound * (1.0 - 1e-6),
                                            std::max(previous_out - bound * (1.0 - 1e-6), double(y))));
        out[i] = y;
        previous_out = y;
        block_energy += static_cast<double>(y) * y;
    }
    envelope = std::max(block_energy / frames, envelope * block_decay);
}
