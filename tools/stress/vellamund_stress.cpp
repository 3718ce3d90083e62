// Randomised stress run of the public C interface: several threads make random
// valid and invalid calls on one library (rooms, participants, controls,
// positions, audio with huge and non-finite samples), while the main thread
// restarts the library with valid, broken and mutated documents. Meant to run
// under AddressSanitizer and UndefinedBehaviorSanitizer, which report memory
// and arithmetic faults; the run itself checks that every call returns one of
// the documented result codes and that outputs stay finite.
//
//   vellamund_stress [--seconds S] [--seed N] [--threads T] [--skip AREA,...]
//
// --skip leaves out inputs of one kind while its handling is being mended
// elsewhere: "positions" (extreme coordinates), "samples" (huge and
// non-finite audio), "layouts" (broken and mutated room-layout files).
//
// Exit status 0 when nothing was found, 1 on a finding, 2 on bad arguments.
#include "vellamund.h"
#include "vlm_logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Rooms 0 to 2 exist only after vlm_create_room succeeds on them; the workers create and destroy
// them at random, so any call may meet a room that is absent.
constexpr int kRooms = 3;
constexpr int kParticipants = 6;
// Room and participant ids are drawn mostly from the small ranges above so
// that calls meet existing objects; a few fall outside.
constexpr int kMaxBlockFrames = 1024;

// Set once by main while it parses arguments, before any worker starts, and only read afterwards,
// so it needs no locking.
struct skipped_areas {
    bool positions = false;
    bool samples = false;
    bool layouts = false;
};
skipped_areas skip;

// Counts reports from every thread; main polls it to end a round early and stops the whole run
// once it reaches 20.
std::atomic<long> findings{0};
// A tally of checked results for the final summary, kept with relaxed increments because nothing
// is ordered by it.
std::atomic<long> calls{0};
std::mutex report_mutex;

// The count rises before the lock is taken so main's polling sees it at once; the mutex only keeps
// lines from different threads from mixing on stderr.
void report(const char* what, const std::string& detail) {
    findings.fetch_add(1);
    std::lock_guard<std::mutex> lock(report_mutex);
    std::fprintf(stderr, "FINDING: %s: %s\n", what, detail.c_str());
}

// Treats every value from VLM_ERROR_NONE through VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED as
// documented, plus two named codes tested one by one; any other integer counts as a finding.
bool documented(int code) {
    return (code >= VLM_ERROR_NONE && code <= VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED) ||
           code == VLM_ERROR_FILE_NOT_FOUND || code == VLM_ERROR_WEBSOCKET_CONFIGURATION;
}

// Every checked call goes through here, so the call counter printed at the end counts exactly the
// results that were tested.
void check_code(const char* call, int code) {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (!documented(code)) report("undocumented result code", std::string(call) + " returned " + std::to_string(code));
}

// Formats every line (so the formatting runs) and drops it.
class counting_handler : public vlm_logger_handler {
public:
    // Can be reached from several library threads at once, hence the atomic counters; strlen walks
    // the whole message so a string without a terminator would show up under the sanitizer.
    void handle(vlm_log_level, const char* message) override {
        lines.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(static_cast<long>(std::strlen(message)), std::memory_order_relaxed);
    }
    std::atomic<long> lines{0};
    std::atomic<long> bytes{0};
};

// The callbacks only count and, where a name is given, read it to its end; the count appears in
// the final summary.
std::atomic<long> events{0};
void on_room(int) { events.fetch_add(1, std::memory_order_relaxed); }
void on_add(int, int, const char* name, vlm_participant_configuration) {
    if (name) (void)std::strlen(name);
    events.fetch_add(1, std::memory_order_relaxed);
}
void on_pair(int, int) { events.fetch_add(1, std::memory_order_relaxed); }
void on_move(int, int, vlm_seat) { events.fetch_add(1, std::memory_order_relaxed); }
void on_position(int, int, vlm_position, vlm_heading) { events.fetch_add(1, std::memory_order_relaxed); }
void on_state(int, int, int, int) { events.fetch_add(1, std::memory_order_relaxed); }
void on_all(int, int, int) { events.fetch_add(1, std::memory_order_relaxed); }
void on_layout(int, int) { events.fetch_add(1, std::memory_order_relaxed); }
void on_name(int, int, const char* name) {
    if (name) (void)std::strlen(name);
    events.fetch_add(1, std::memory_order_relaxed);
}
// Positional initialiser in the field order of vlm_event_manager_t; on_room fills the first two
// slots.
const vlm_event_manager_t event_manager{on_room,     on_room,  on_add, on_pair,   on_move,
                                        on_position, on_state, on_all, on_layout, on_name};

// ---- files ----------------------------------------------------------------

struct temp_folder {
    // Made by mkdtemp, so each run gets a folder of its own under TMPDIR, or /tmp when TMPDIR is
    // unset or empty.
    std::string path;
    // Every path handed out by write, removed in the destructor so that rmdir can then delete the
    // folder, which it does only when the folder is empty.
    std::vector<std::string> files;
    temp_folder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vellamund_stress_XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
        // copy rather than the string's own buffer.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            std::perror("mkdtemp");
            // Exit status 2, the same as for bad arguments, because no documents can be written
            // without the folder.
            std::exit(2);
        }
        path = name.data();
    }
    ~temp_folder() {
        for (const auto& file : files) std::remove(file.c_str());
        rmdir(path.c_str());
    }
    // Writes text byte for byte in binary mode and returns the full path; the path is recorded and
    // returned even when fopen fails, so later start-ups then meet a missing file.
    std::string write(const std::string& name, const std::string& text) {
        const std::string file = path + "/" + name;
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        files.push_back(file);
        return file;
    }
};

// Three well-formed rooms: an open room with stacking, a closed four-seat table with a default
// control state, and a one-seat corner with a negative stacking step.
const char* const valid_layouts =
    "{\"default\":\"open\",\"room_list\":{"
    "\"open\":{\"id\":1,\"desc\":\"open room\",\"allowParticipantStacking\":true,\"openRoom\":true,"
    "\"centerPoint\":{\"x\":0,\"y\":0,\"z\":0},\"seats\":[{\"x\":0,\"y\":0,\"z\":0}]},"
    "\"table\":{\"id\":2,\"desc\":\"four seats\",\"allowParticipantStacking\":false,\"stackDelta\":50,"
    "\"openRoom\":false,\"centerPoint\":{\"x\":0,\"y\":0,\"z\":0},"
    "\"seats\":[{\"x\":100,\"y\":0,\"z\":0},{\"x\":0,\"y\":0,\"z\":100},{\"x\":-100,\"y\":0,\"z\":0},"
    "{\"x\":0,\"y\":0,\"z\":-100}],\"defaultStates\":{\"VLM_CONTROL_MIXING_3D_ENABLE\":1}},"
    "\"corner\":{\"id\":3,\"desc\":\"one seat, stacked\",\"allowParticipantStacking\":false,\"stackDelta\":-30,"
    "\"openRoom\":false,\"centerPoint\":{\"x\":10,\"y\":0,\"z\":10},\"seats\":[{\"x\":0,\"y\":0,\"z\":0}]}}}";

// Extreme but well-formed: coordinates at the ends of int, huge stacking
// steps, out-of-range default states, a closed room without seats.
const char* const extreme_layouts =
    "{\"default\":\"far\",\"room_list\":{"
    "\"far\":{\"id\":3,\"desc\":\"extreme coordinates\",\"allowParticipantStacking\":false,"
    "\"stackDelta\":2147483647,\"openRoom\":false,\"centerPoint\":{\"x\":-2147483648,\"y\":2147483647,\"z\":0},"
    "\"seats\":[{\"x\":2147483647,\"y\":-2147483648,\"z\":2147483647},{\"x\":1e300,\"y\":-1e300,\"z\":0.5}],"
    "\"defaultStates\":{\"VLM_CONTROL_MIXING_3D_ENABLE\":1,\"VLM_CONTROL_MASTER_GAIN\":100000}},"
    "\"bare\":{\"id\":4,\"desc\":\"no seats\",\"allowParticipantStacking\":true,\"openRoom\":false,"
    "\"centerPoint\":{\"x\":0,\"y\":0,\"z\":0},\"seats\":[]}}}";

// A complete websocket document; index 1 of the websocket list always points at it.
const char* const valid_websocket =
    "{\"port\":8080,\"cert_file_name\":\"cert.pem\",\"dh_params_file_name\":\"dh.pem\","
    "\"key_file_name\":\"key.pem\",\"passphrase\":\"stress-pass\",\"authentification_key\":\"key\","
    "\"authentification_value\":\"stress-value\"}";

// Applies one to eight random edits: overwrite a byte, erase up to eight bytes, insert a byte, or
// cut the text off at a random point. Erase stops at the end of the string, and the loop ends
// early when a cut leaves the text empty.
std::string mutate(std::string text, std::mt19937_64& random) {
    std::uniform_int_distribution<int> edits(1, 8);
    const char alphabet[] = "{}[]\":,0123456789-+.eE truefalsnul\\u\x01\xff";
    for (int k = edits(random); k > 0 && !text.empty(); --k) {
        const size_t at = random() % text.size();
        switch (random() % 4) {
            case 0:
                // sizeof alphabet - 1 leaves out the terminating NUL, so only the listed
                // characters are chosen.
                text[at] = alphabet[random() % (sizeof alphabet - 1)];
                break;
            case 1:
                text.erase(at, 1 + random() % 8);
                break;
            case 2:
                text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
                break;
            default:
                text.resize(at);
                break;
        }
    }
    return text;
}

// Main depends on the order: layouts[0] and websocket[0] are the null entries, layouts[1] and
// websocket[1] the valid files, and layouts[2] the extreme file, which exists only when layouts
// are not skipped.
struct document_set {
    std::vector<std::string> layouts;    // paths; "" stands for null
    std::vector<std::string> websocket;  // paths; "" stands for null
};

// With --skip layouts only the null and valid entries are written, so failing_start_ups then picks
// among two documents of each kind.
document_set write_documents(temp_folder& folder) {
    document_set set;
    set.layouts.push_back("");
    set.layouts.push_back(folder.write("layouts.json", valid_layouts));
    if (skip.layouts) {
        set.websocket.push_back("");
        set.websocket.push_back(folder.write("websocket.json", valid_websocket));
        return set;
    }
    set.layouts.push_back(folder.write("extreme.json", extreme_layouts));
    // The first 200 characters of the valid text, which breaks off partway through the room list.
    set.layouts.push_back(folder.write("truncated.json", std::string(valid_layouts).substr(0, 200)));
    set.layouts.push_back(folder.write("types.json", "{\"default\":5,\"room_list\":[]}"));
    set.layouts.push_back(folder.write("no_default.json", "{\"room_list\":{}}"));
    set.layouts.push_back(folder.write("missing_layout.json", "{\"default\":\"x\",\"room_list\":{}}"));
    set.layouts.push_back(
        folder.write("bad_layout.json", "{\"default\":\"a\",\"room_list\":{\"a\":{\"id\":\"one\",\"seats\":{}}}}"));
    set.layouts.push_back(folder.write("empty.json", ""));
    // One hundred thousand opening brackets and nothing else, to test how deeply the parser nests.
    set.layouts.push_back(folder.write("deep.json", std::string(100000, '[')));
    set.layouts.push_back(folder.write("binary.json", std::string("\x00\xff\xfe{\x01", 5)));
    // Never written, so a start-up with it meets a missing file; the next entry is the folder
    // itself.
    set.layouts.push_back(folder.path + "/does_not_exist.json");
    set.layouts.push_back(folder.path);  // a directory
    set.websocket.push_back("");
    set.websocket.push_back(folder.write("websocket.json", valid_websocket));
    set.websocket.push_back(folder.write("websocket_broken.json", "{\"port\":\"x\",\"passphrase\":[1,2"));
    set.websocket.push_back(folder.write("websocket_range.json", "{\"port\":1e300}"));
    set.websocket.push_back(folder.path + "/no_websocket.json");
    return set;
}

// ---- library start-up ----------------------------------------------------

vlm_library_configuration random_configuration(std::mt19937_64& random, bool valid) {
    // These five rates all divide into 48 kHz blocks; the block lengths are counted at 48 kHz.
    static const int rates[] = {8000, 16000, 24000, 32000, 48000};
    static const int blocks[] = {480, 512, 960, 1024};
    vlm_library_configuration c{};
    const int rate = rates[random() % 5];
    c.output_sampling_rate = rate;
    // The frames whose block at 48 kHz is exactly the chosen length; the
    // library refuses a block that is not whole (683 frames at 32 kHz would
    // be 1024.5 samples), so 480 when no frame count gives that length.
    const int block = blocks[random() % 4];
    // The frame count that gives the chosen 48 kHz block at this rate. For 960 at 16000 it is
    // 960*16000/48000 = 320, which is exact. For 1024 at 32000 the quotient 682 fails the check on
    // the next line (682*48000 = 32736000, not 32768000), so frames becomes 480*32000/48000 = 320.
    int frames = static_cast<int>(int64_t(block) * rate / 48000);
    if (int64_t(frames) * 48000 != int64_t(block) * rate) frames = 480 * rate / 48000;
    c.output_number_frames = frames;
    // One or two channels; worker buffers hold 4096 samples, enough for the largest case of 1024
    // frames on two channels.
    c.output_number_channels = 1 + static_cast<int>(random() % 2);
    c.interleaved = random() % 2 == 0;
    // Quality 1 and 2 keep restarts quick; higher ones show up now and then.
    c.spatial_quality = random() % 8 == 0 ? 3 : 1 + static_cast<int>(random() % 2);
    if (!valid) {
        // An invalid configuration replaces exactly one of four fields with one of these values;
        // the other fields stay as valid as above.
        static const int odd[] = {0, -1, 44100, 441, 3, 6, INT_MAX, INT_MIN, 683, 1023};
        switch (random() % 4) {
            case 0:
                c.output_sampling_rate = odd[random() % 10];
                break;
            case 1:
                c.output_number_frames = odd[random() % 10];
                break;
            case 2:
                c.output_number_channels = odd[random() % 10];
                break;
            default:
                c.spatial_quality = odd[random() % 10];
                break;
        }
    }
    return c;
}

// The empty string stands for null; the returned pointer stays valid only while the string it came
// from lives.
const char* as_path(const std::string& path) { return path.empty() ? nullptr : path.c_str(); }

// ---- the per-thread call mix ---------------------------------------------

// What the workers believe about each participant slot; other threads may
// change it at any time, so it only steers the choice of block lengths.
struct participant_record {
    // Zero means the slot was never added; input_frames then falls back to 48 kHz.
    std::atomic<int> rate{0};
    std::atomic<int> channels{0};
};

// One per round, living on main's stack; handle and configuration are written before the workers
// start and only read while they run, and thread creation orders those writes before the workers'
// reads.
struct shared_state {
    vlm_handle handle = nullptr;
    vlm_library_configuration configuration{};
    participant_record participants[kRooms][kParticipants];
    // Set by main at the end of a round; each worker checks it before every step, so it may finish
    // the call it is making first.
    std::atomic<bool> stop{false};
};

class worker {
public:
    worker(shared_state& shared, uint64_t seed) : shared_(shared), random_(seed) {
        // Four times the largest block, so two channels of up to 2048 input frames fit.
        const size_t samples = 4 * kMaxBlockFrames;
        shorts_.resize(samples);
        floats_.resize(samples);
        doubles_.resize(samples);
        out_shorts_.resize(samples);
        out_floats_.resize(samples);
        out_doubles_.resize(samples);
    }

    void run() {
        while (!shared_.stop.load(std::memory_order_relaxed)) step();
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    // Ninety-five in a hundred ids fall in 0 to 2. The rest come from -2 to 5, and one in ten of
    // those is multiplied by a million, giving for example -2000000 or 5000000.
    int room_id() { return chance(95) ? pick(0, kRooms - 1) : pick(-2, kRooms + 2) * (chance(10) ? 1000000 : 1); }
    int participant_id() { return chance(95) ? pick(0, kParticipants - 1) : pick(-3, kParticipants + 3); }

    // With --skip positions coordinates stay within plus or minus 2000 and none of the extreme
    // values is used.
    int position_value() { return skip.positions ? pick(-2000, 2000) : extreme_int(); }

    int extreme_int() {
        static const int values[] = {0,       1,           -1,          100,     -100,      300,
                                     1000,    46341,       -46341,      65536,   1 << 20,   INT_MAX,
                                     INT_MIN, INT_MAX - 1, INT_MIN + 1, 1 << 30, -(1 << 30)};
        // Half the draws are ordinary numbers from -1000 to 1000; the rest come from the table,
        // which includes both ends of int.
        if (chance(50)) return pick(-1000, 1000);
        return values[pick(0, static_cast<int>(sizeof values / sizeof values[0]) - 1)];
    }

    vlm_participant_configuration participant_configuration() {
        static const int rates[] = {8000, 16000, 24000, 32000, 48000, 44100, 96000, 0, -1, 12000};
        vlm_participant_configuration p{};
        // Eighty in a hundred configurations use one of the first five rates, which match those
        // the library runs at; the rest may get 44100, 96000, 12000, 0 or -1.
        p.input_sampling_rate = chance(80) ? rates[pick(0, 4)] : rates[pick(0, 9)];
        p.input_number_channels = chance(90) ? pick(1, 2) : pick(-1, 3);
        // Values outside 1 to 3 are cast into the enum as they are, to test its range checks.
        p.type = static_cast<vlm_participant_type>(chance(90) ? pick(1, 3) : pick(-1, 5));
        return p;
    }

    // Returns the frame count a block at the participant's rate should have, so most input calls
    // are well-formed. For a 16000 Hz participant with 320 output frames at 32000 Hz this gives
    // 16000*320/32000 = 160. It divides by output_sampling_rate, which is positive because main
    // always builds the shared configuration with valid set.
    int input_frames(int room, int id) {
        const vlm_library_configuration& c = shared_.configuration;
        int rate = 48000;
        if (room >= 0 && room < kRooms && id >= 0 && id < kParticipants)
            rate = shared_.participants[room][id].rate.load(std::memory_order_relaxed);
        // Covers slots never added (0) and slots stored with an invalid rate such as -1.
        if (rate <= 0) rate = 48000;
        const int expected = static_cast<int>(int64_t(rate) * c.output_number_frames / c.output_sampling_rate);
        if (chance(90)) return expected;
        static const int odd[] = {0, -1, 1, INT_MAX, INT_MIN};
        // Of the remaining ten in a hundred, half are off by up to two frames and half come from
        // the odd table.
        if (chance(50)) return expected + pick(-2, 2);
        return odd[pick(0, 4)];
    }

    // Fills n samples with one of several kinds of content.
    void fill_audio(int n) {
        // With --skip samples only silence (kind 0) or a sine with light noise (the default
        // branch) is produced.
        const int kind = skip.samples ? (pick(0, 1) ? 0 : 7) : pick(0, 9);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        for (int i = 0; i < n; ++i) {
            float v;
            switch (kind) {
                case 0:
                    v = 0.0f;
                    break;
                case 1:
                    v = 1e30f * (i % 2 ? 1.0f : -1.0f);
                    break;
                case 2:
                    v = std::numeric_limits<float>::quiet_NaN();
                    break;
                case 3:
                    v = i % 7 ? noise(random_) : std::numeric_limits<float>::infinity();
                    break;
                case 4:
                    v = std::numeric_limits<float>::max() * (i % 3 ? 1.0f : -1.0f);
                    break;
                case 5:
                    v = std::numeric_limits<float>::denorm_min() * static_cast<float>(i % 5);
                    break;
                case 6:
                    v = 40.0f * noise(random_);
                    break;
                default:
                    v = 0.5f * std::sin(0.05f * static_cast<float>(i)) + noise(random_);
                    break;
            }
            floats_[static_cast<size_t>(i)] = v;
            // Scaled to the 16-bit range; NaN fails the self-comparison and becomes 0, and fmin
            // and fmax clamp infinities and huge values, so 1e30 becomes 32767.
            const float scaled = v * 32768.0f;
            shorts_[static_cast<size_t>(i)] =
                scaled != scaled ? 0 : static_cast<short>(std::fmax(-32768.0f, std::fmin(32767.0f, scaled)));
            // Kind 4 puts 1e300 into the double buffer, far beyond what a float can hold, instead
            // of a converted float.
            doubles_[static_cast<size_t>(i)] = kind == 4 ? 1e300 * (i % 2 ? 1 : -1) : static_cast<double>(v);
        }
    }

    // Kind 1 reads the float buffer and kind 2 the double buffer; any other kind yields 0.0,
    // because short output cannot be non-finite. Only successful calls are checked, and only the
    // first bad sample is reported.
    void check_output(const char* call, int code, int samples, int kind) {
        if (code != VLM_ERROR_NONE) return;
        for (int i = 0; i < samples; ++i) {
            const double v = kind == 1   ? static_cast<double>(out_floats_[static_cast<size_t>(i)])
                             : kind == 2 ? out_doubles_[static_cast<size_t>(i)]
                                         : 0.0;
            if (!std::isfinite(v)) {
                report("non-finite output", std::string(call) + " sample " + std::to_string(i));
                return;
            }
        }
    }

    void audio_in(int room, int id) {
        const int frames = input_frames(room, id);
        // Up to 2048 frames fit because fill_audio writes two samples per frame into 4096-sample
        // buffers; longer or negative counts leave the buffers unfilled and are passed on as they
        // are.
        const bool fits = frames >= 0 && frames <= 2 * kMaxBlockFrames;
        if (fits) fill_audio(2 * frames);
        const int format = pick(0, 2);
        const bool null_buffer = chance(3);
        vlm_handle h = shared_.handle;
        int code;
        if (format == 0) {
            code = vlm_input_audio_short(h, room, id, null_buffer ? nullptr : shorts_.data(), frames);
        } else if (format == 1) {
            code = vlm_input_audio_float(h, room, id, null_buffer ? nullptr : floats_.data(), frames);
        } else {
            code = vlm_input_audio_double(h, room, id, null_buffer ? nullptr : doubles_.data(), frames);
        }
        check_code("vlm_input_audio", code);
        // A length outside 0 to 2048 that the library accepts is reported as a finding.
        if (!fits && code == VLM_ERROR_NONE)
            report("accepted block length", "input of " + std::to_string(frames) + " frames");
    }

    void audio_out(int room, int id) {
        // The expected length of one output block, frames times channels, from the configuration
        // this round started with.
        const int samples = shared_.configuration.output_number_frames * shared_.configuration.output_number_channels;
        const bool null_buffer = chance(3);
        vlm_handle h = shared_.handle;
        switch (pick(0, 2)) {
            case 0:
                check_code("vlm_output_audio_short",
                           vlm_output_audio_short(h, room, id, null_buffer ? nullptr : out_shorts_.data()));
                break;
            case 1: {
                const int code = vlm_output_audio_float(h, room, id, null_buffer ? nullptr : out_floats_.data());
                check_code("vlm_output_audio_float", code);
                if (!null_buffer) check_output("vlm_output_audio_float", code, samples, 1);
                break;
            }
            default: {
                const int code = vlm_output_audio_double(h, room, id, null_buffer ? nullptr : out_doubles_.data());
                check_code("vlm_output_audio_double", code);
                if (!null_buffer) check_output("vlm_output_audio_double", code, samples, 2);
                break;
            }
        }
    }

    std::string random_name() {
        // One name in twenty is 200 to 5000 copies of 'n'; the rest are "p" plus up to twelve
        // bytes from 1 to 255, so a name never holds an embedded NUL.
        if (chance(5)) return std::string(static_cast<size_t>(pick(200, 5000)), 'n');
        std::string name = "p";
        for (int k = pick(0, 12); k > 0; --k) name.push_back(static_cast<char>(pick(1, 255)));
        return name;
    }

    // Draws a room, a participant and a number from 0 to 99 that selects the call. The bands
    // weight the mix: 30 audio input, 25 audio output, a few room and participant changes, and the
    // rest spread over controls, positions, getters and string helpers.
    void step() {
        vlm_handle h = shared_.handle;
        const int room = room_id();
        const int id = participant_id();
        const int choice = pick(0, 99);
        if (choice < 30) {
            audio_in(room, id);
        } else if (choice < 55) {
            audio_out(room, id);
        } else if (choice < 58) {
            check_code("vlm_create_room", vlm_create_room(h, room));
        } else if (choice < 59) {
            check_code("vlm_destroy_room", vlm_destroy_room(h, room));
        } else if (choice < 64) {
            const vlm_participant_configuration p = participant_configuration();
            const std::string name = random_name();
            const int code = vlm_add_participant(h, room, id, chance(5) ? nullptr : name.c_str(), p);
            check_code("vlm_add_participant", code);
            // Only ids inside the table are recorded; ids outside it are still sent to the
            // library.
            if (code == VLM_ERROR_NONE && room >= 0 && room < kRooms && id >= 0 && id < kParticipants) {
                shared_.participants[room][id].rate.store(p.input_sampling_rate, std::memory_order_relaxed);
                shared_.participants[room][id].channels.store(p.input_number_channels, std::memory_order_relaxed);
            }
        } else if (choice < 66) {
            check_code("vlm_remove_participant", vlm_remove_participant(h, room, id));
        } else if (choice < 72) {
            const int control = chance(90) ? pick(1, 16) : pick(-2, 20);
            const int value = chance(70) ? pick(0, 2) : extreme_int();
            if (chance(80))
                check_code("vlm_set_participant_state", vlm_set_participant_state(h, room, id, control, value));
            else
                check_code("vlm_set_all_participants_state", vlm_set_all_participants_state(h, room, control, value));
        } else if (choice < 76) {
            vlm_position position{position_value(), position_value(), position_value()};
            vlm_heading heading{chance(80) ? pick(-180, 180) : extreme_int(),
                                chance(80) ? pick(-90, 90) : extreme_int()};
            check_code("vlm_set_participant_position", vlm_set_participant_position(h, room, id, position, heading));
        } else if (choice < 79) {
            check_code("vlm_set_participant_seat",
                       vlm_set_participant_seat(h, room, id, chance(80) ? pick(-1, 9) : extreme_int()));
        } else if (choice < 81) {
            check_code("vlm_set_room_layout", vlm_set_room_layout(h, room, chance(80) ? pick(0, 5) : extreme_int()));
        } else if (choice < 83) {
            const std::string name = random_name();
            check_code("vlm_set_participant_name",
                       vlm_set_participant_name(h, room, id, chance(5) ? nullptr : name.c_str()));
        } else if (choice < 85) {
            char name[64];
            // One in ten calls gives a length from -1 to 2; the rest give the true size of the
            // 64-byte buffer.
            const int length = chance(10) ? pick(-1, 2) : static_cast<int>(sizeof name);
            check_code("vlm_get_participant_name",
                       vlm_get_participant_name(h, room, id, chance(5) ? nullptr : name, length));
        } else if (choice < 89) {
            int azimuth = 0, elevation = 0, distance = 0;
            const int other = participant_id();
            // Only the azimuth pointer is sometimes null; elevation and distance always point at
            // locals.
            const int code = vlm_get_participant_spherical(h, room, id, other, chance(3) ? nullptr : &azimuth,
                                                           &elevation, &distance);
            check_code("vlm_get_participant_spherical", code);
            // A successful result must lie within -180 to 180 azimuth and -90 to 90 elevation,
            // with a distance that is not negative.
            if (code == VLM_ERROR_NONE &&
                (azimuth < -180 || azimuth > 180 || elevation < -90 || elevation > 90 || distance < 0))
                report("spherical out of range",
                       std::to_string(azimuth) + " " + std::to_string(elevation) + " " + std::to_string(distance));
        } else if (choice < 92) {
            vlm_seat seat{};
            vlm_position position{};
            vlm_heading heading{};
            int value = 0;
            vlm_participant_configuration configuration{};
            check_code("vlm_get_participant_seat", vlm_get_participant_seat(h, room, id, chance(5) ? nullptr : &seat));
            check_code("vlm_get_participant_position",
                       vlm_get_participant_position(h, room, id, &position, chance(5) ? nullptr : &heading));
            check_code("vlm_get_participant_state", vlm_get_participant_state(h, room, id, pick(-1, 18), &value));
            check_code("vlm_get_participant_configuration",
                       vlm_get_participant_configuration(h, room, id, chance(5) ? nullptr : &configuration));
        } else if (choice < 95) {
            int count = 0, layout = 0;
            check_code("vlm_get_room_count", vlm_get_room_count(h, chance(5) ? nullptr : &count));
            check_code("vlm_get_participant_count", vlm_get_participant_count(h, room, &count));
            check_code("vlm_get_room_layout", vlm_get_room_layout(h, room, chance(5) ? nullptr : &layout));
            // The text must never be null, whatever state the library is in; strlen reads it
            // through to its terminator.
            const char* text = vlm_get_json_all_room_layouts(h);
            if (text == nullptr)
                report("null text", "vlm_get_json_all_room_layouts");
            else
                (void)std::strlen(text);
            (void)vlm_get_library_configuration(h);
        } else if (choice < 97) {
            check_code("vlm_flush_data", vlm_flush_data(h, room, id));
        } else if (choice < 98) {
            check_code("vlm_enable_websockets", vlm_enable_websockets(h, chance(50)));
            check_code("vlm_send_custom_websocket_event",
                       vlm_send_custom_websocket_event(h, room, chance(20) ? nullptr : "{\"x\":1}"));
        } else {
            // The same extreme value is used as an error code and as a control number, so both
            // converters see values far outside their range.
            const int code = extreme_int();
            if (!vlm_error_code_to_string(code)) report("null text", "vlm_error_code_to_string");
            if (!vlm_audio_control_to_string(code)) report("null text", "vlm_audio_control_to_string");
            const std::string text = chance(50) ? random_name() : "VLM_CONTROL_MUTE_ENABLE";
            (void)vlm_string_to_audio_control(chance(10) ? nullptr : text.c_str());
            (void)vlm_string_to_participant_value(chance(10) ? nullptr : text.c_str());
            // A null handle with a null output pointer; only the result code is checked.
            check_code("vlm_get_participant_state", vlm_get_participant_state(nullptr, room, id, 1, nullptr));
        }
    }

    shared_state& shared_;
    std::mt19937_64 random_;
    // Each worker has its own buffers, so threads never share audio memory with each other.
    std::vector<short> shorts_, out_shorts_;
    std::vector<float> floats_, out_floats_;
    std::vector<double> doubles_, out_doubles_;
};

// Start-ups that should fail or fall back, made alone on the main thread.
void failing_start_ups(const document_set& documents, temp_folder& folder, std::mt19937_64& random, int epoch) {
    // Three start-ups per round, each made and torn down before the round's workers begin, so no
    // other thread touches these handles.
    for (int k = 0; k < 3; ++k) {
        const bool valid = random() % 2 == 0;
        const vlm_library_configuration c = random_configuration(random, valid);
        std::string layouts = documents.layouts[random() % documents.layouts.size()];
        // Half the time the chosen layout is replaced by a mutated copy of the valid text; epoch
        // and k make each file name distinct, and every file is listed for removal at exit.
        if (!skip.layouts && random() % 2 == 0)
            layouts = folder.write("mutated_" + std::to_string(epoch) + "_" + std::to_string(k) + ".json",
                                   mutate(valid_layouts, random));
        const std::string websocket = documents.websocket[random() % documents.websocket.size()];
        vlm_error_code code = VLM_ERROR_NONE;
        // The two start-up functions are each used half the time, with the same arguments.
        vlm_handle h = random() % 2
                           ? vlm_initialize_library(as_path(layouts), as_path(websocket), c, &code)
                           : vlm_initialize_library_from_memory(as_path(layouts), as_path(websocket), c, &code);
        check_code("start-up", code);
        // A handle must be returned exactly when the code is VLM_ERROR_NONE.
        if ((h != nullptr) != (code == VLM_ERROR_NONE))
            report("start-up", "handle and code disagree: " + std::to_string(code));
        if (h) check_code("vlm_destroy_library", vlm_destroy_library(h));
    }
    // Destroying a null handle must return VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED.
    if (vlm_destroy_library(nullptr) != VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED)
        report("vlm_destroy_library", "a null handle was not refused");
}

int usage() {
    std::fprintf(stderr,
                 "usage: vellamund_stress [--seconds S] [--seed N] [--threads T] [--skip positions,samples,layouts]\n");
    return 2;
}

}  // namespace

// Parses the options, installs a counting log handler, writes the documents, and then runs rounds
// until the deadline or 20 findings. Each round makes failing start-ups, starts one library with a
// valid configuration, lets the workers use it for up to three seconds, then stops and joins them
// before destroying the library.
int main(int argc, char** argv) {
    double seconds = 30.0;
    // The default seed comes from the clock and is printed below, so it can be passed back with
    // --seed; the thread timing still differs from run to run.
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    int threads = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Every option takes a value, so a final option without one is a usage error.
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        char* end = nullptr;
        // Cleared so that an overflow reported by strtod, strtoull or strtol in errno is caught by
        // the check below.
        errno = 0;
        if (argument == "--seconds") {
            seconds = std::strtod(value, &end);
        } else if (argument == "--seed") {
            seed = std::strtoull(value, &end, 10);
        } else if (argument == "--threads") {
            threads = static_cast<int>(std::strtol(value, &end, 10));
        } else if (argument == "--skip") {
            std::string list = value;
            // The <= bound also reads the piece after a trailing comma, so "positions," and an
            // empty value both yield an empty area and are refused.
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = std::min(list.find(',', from), list.size());
                const std::string area = list.substr(from, comma - from);
                if (area == "positions")
                    skip.positions = true;
                else if (area == "samples")
                    skip.samples = true;
                else if (area == "layouts")
                    skip.layouts = true;
                else
                    return usage();
                from = comma + 1;
            }
            // Points end at the terminator so the shared check below passes for a list that was
            // accepted.
            end = const_cast<char*>(value) + std::strlen(value);
        } else {
            return usage();
        }
        // Refuses range errors, a value with no digits, and trailing text such as "5x".
        if (errno != 0 || end == value || *end != '\0') return usage();
    }
    // Written with ! so that a NaN from strtod is refused as well.
    if (!(seconds > 0.0) || threads < 1 || threads > 64) return usage();
    std::printf("vellamund_stress: seed %llu, %g s, %d threads\n", static_cast<unsigned long long>(seed), seconds,
                threads);
    std::fflush(stdout);

    counting_handler handler;
    vlm_logger::get_logger()->initialize(&handler);
    vlm_set_log_level(VLM_LOG_VERBOSE);

    temp_folder folder;
    const document_set documents = write_documents(folder);
    std::mt19937_64 random(seed);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    int epoch = 0;
    long libraries = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ++epoch;
        failing_start_ups(documents, folder, random, epoch);
        // One round in three sets a log level from -1 to 5, out-of-range values included.
        if (random() % 3 == 0) vlm_set_log_level(static_cast<int>(random() % 7) - 1);

        shared_state shared;
        shared.configuration = random_configuration(random, true);
        // Mostly the well-formed layouts; the extreme ones when they load.
        std::string layouts = random() % 4 ? documents.layouts[1] : documents.layouts[0];
        const bool extreme = !skip.layouts && !skip.positions && random() % 4 == 0;
        // layouts[2] exists only when layouts are not skipped, which the condition above requires.
        if (extreme) layouts = documents.layouts[2];
        // Index 0 or 1, null or valid, both of which exist whether or not layouts are skipped.
        const std::string& websocket = documents.websocket[random() % 2];
        vlm_error_code code = VLM_ERROR_NONE;
        shared.handle = vlm_initialize_library(as_path(layouts), as_path(websocket), shared.configuration, &code);
        check_code("vlm_initialize_library", code);
        if (!shared.handle) {
            // Only a round started with the extreme layouts may fail without a finding.
            if (!extreme) report("start-up", "a valid configuration failed with " + std::to_string(code));
            continue;
        }
        ++libraries;
        check_code("vlm_add_event_manager", vlm_add_event_manager(shared.handle, &event_manager));
        // A second call with a null record must return VLM_ERROR_DATA_NULL; the manager added
        // first stays the one used by this check.
        if (vlm_add_event_manager(shared.handle, nullptr) != VLM_ERROR_DATA_NULL)
            report("vlm_add_event_manager", "a null record was not refused");
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            // Mixes the run seed, the round and the thread index so that each worker in each round
            // draws a different sequence.
            const uint64_t thread_seed = seed ^ (uint64_t(epoch) << 32) ^ uint64_t(t + 1) * 0x9E3779B97F4A7C15ull;
            // The lambda holds shared by reference; that is sound only because main joins every
            // thread before shared goes out of scope at the end of the round.
            pool.emplace_back([&shared, thread_seed] { worker(shared, thread_seed).run(); });
        }
        // A library lives for a few seconds at most so that restarts recur.
        const auto epoch_end =
            std::min(deadline,
                     std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(3)));
        // Polls every 20 ms so a burst of findings ends the round quickly.
        while (std::chrono::steady_clock::now() < epoch_end && findings.load() < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shared.stop.store(true);
        for (auto& thread : pool) thread.join();
        // Called only after every worker has joined, so no call can reach the handle while or
        // after it is destroyed.
        check_code("vlm_destroy_library", vlm_destroy_library(shared.handle));
        if (findings.load() >= 20) break;
    }
    // Gives the logger a null handler before the local handler is destroyed when main returns.
    vlm_logger::get_logger()->initialize(nullptr);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "vellamund_stress: %ld calls, %ld libraries, %d rounds, %ld events, %ld log lines in %.1f s; %ld "
        "findings\n",
        calls.load(), libraries, epoch, events.load(), handler.lines.load(), elapsed, findings.load());
    // Status 1 when anything was reported, including findings from the failing start-ups.
    return findings.load() == 0 ? 0 : 1;
}
