// The audio calls (input, output, flush) allocate nothing and take no lock
// beyond those the lock order names for them: the room table's and the
// room's participant list's locks, shared; the participant's input or output
// mutex; listener mixers' mutexes; participants' settings mutexes.
//
// This program replaces the heap functions, operator new and the mutex and
// reader-writer lock calls with counting ones. While a thread is inside an
// audio call, every heap call is a fault, and every lock is checked against
// the object it lies in: objects of the named kinds are recognised by the
// size operator new was asked for while the room was built. A full room of
// every mode (32 talkers heard by 32 listeners; plain, binaural and
// loudspeaker listeners; recurrent and neural noise suppression, gain
// control, equaliser; every block length; talkers at 8 to 48 kHz; every
// sample format) runs for a while after a warm-up, with the logger on at
// VERBOSE, so that a log line on the way would show as well.
//
// The sanitizers replace the same functions; this test is built without them.
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/vellamund_library.h"
#include "core/vellamund_participant.h"
#include "core/vellamund_participant_settings.h"
#include "core/vellamund_room.h"
#include "dsp/spatial/vellamund_mixer.h"
#include "vellamund.h"
#include "vlm_logger.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {

// The C library's own lock calls, found on first use.
template <typename Lock>
using lock_call = int (*)(Lock*);
template <typename Lock>
lock_call<Lock> real(const char* name, std::atomic<lock_call<Lock>>& cached) {
    lock_call<Lock> call = cached.load(std::memory_order_acquire);
    if (call == nullptr) {
        call = reinterpret_cast<lock_call<Lock>>(dlsym(RTLD_NEXT, name));
        cached.store(call, std::memory_order_release);
    }
    return call;
}
std::atomic<lock_call<pthread_mutex_t>> real_mutex_lock{nullptr}, real_mutex_trylock{nullptr};
std::atomic<lock_call<pthread_rwlock_t>> real_rdlock{nullptr}, real_tryrdlock{nullptr}, real_wrlock{nullptr},
    real_trywrlock{nullptr};

// What an object of a named kind may have locked inside it during an
// audio call.
enum owner_kind { library_kind, room_kind, participant_kind, mixer_kind, settings_kind, kind_count };
const char* const kind_names[kind_count] = {"library", "room", "participant", "mixer", "settings"};
const size_t kind_sizes[kind_count] = {sizeof(vellamund_library), sizeof(vellamund_room), sizeof(vellamund_participant),
                                       sizeof(vellamund_mixer), sizeof(vellamund_participant_settings)};

struct owner {
    uintptr_t begin, end;
    owner_kind kind;
    bool alive;
};
constexpr int owner_capacity = 4096;
owner owners[owner_capacity];
std::atomic<int> owner_count{0};
// Objects of the participants' kinds are noted while participants join (on
// this thread only), and forgotten when freed meanwhile.
std::atomic<bool> noting_owners{false};

void add_owner(const void* p, size_t size, owner_kind kind) {
    const int k = owner_count.load(std::memory_order_relaxed);
    if (k >= owner_capacity) return;
    owners[k] = {reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(p) + size, kind, true};
    owner_count.store(k + 1, std::memory_order_release);
}

enum event_kind { heap_event, mutex_event, read_lock_event, write_lock_event };

struct fault_record {
    event_kind kind;
    uintptr_t address;
    int frames;
    void* stack[24];
};
constexpr int fault_capacity = 8;

// Per audio call: what it took, by the kind of object the lock lies in.
struct call_record {
    int heap_calls = 0;
    int mutexes[kind_count] = {};
    int read_locks[kind_count] = {};
    int write_locks = 0;
    int unnamed_locks = 0;
};

thread_local bool in_audio_call = false;
thread_local bool in_hook = false;
thread_local call_record current;
fault_record faults[fault_capacity];
std::atomic<int> fault_count{0};

int find_owner(const void* p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const int count = owner_count.load(std::memory_order_relaxed);
    for (int k = 0; k < count; ++k) {
        if (owners[k].alive && a >= owners[k].begin && a < owners[k].end) return int(owners[k].kind);
    }
    return -1;
}

void note_fault(event_kind kind, const void* address) {
    const int k = fault_count.fetch_add(1);
    if (k >= fault_capacity) return;
    faults[k].kind = kind;
    faults[k].address = reinterpret_cast<uintptr_t>(address);
    in_hook = true;  // backtrace must not come back here
    faults[k].frames = backtrace(faults[k].stack, 24);
    in_hook = false;
}

void note_heap(const void* p) {
    if (!in_audio_call || in_hook) return;
    ++current.heap_calls;
    note_fault(heap_event, p);
}

void note_object(void* p, size_t size) {
    if (p == nullptr || in_hook || !noting_owners.load(std::memory_order_relaxed)) return;
    for (int kind = participant_kind; kind < kind_count; ++kind) {
        if (size == kind_sizes[kind]) {
            add_owner(p, size, owner_kind(kind));
            return;
        }
    }
}

void forget_object(void* p) {
    if (in_hook || !noting_owners.load(std::memory_order_relaxed)) return;
    const int count = owner_count.load(std::memory_order_relaxed);
    for (int k = 0; k < count; ++k) {
        if (owners[k].begin == reinterpret_cast<uintptr_t>(p)) owners[k].alive = false;
    }
}

void note_lock(event_kind kind, const void* lock) {
    if (!in_audio_call || in_hook) return;
    const int owner = find_owner(lock);
    if (kind == write_lock_event) {
        ++current.write_locks;
        note_fault(kind, lock);
        return;
    }
    const bool named = kind == read_lock_event
                           ? (owner == library_kind || owner == room_kind)
                           : (owner == participant_kind || owner == mixer_kind || owner == settings_kind);
    if (!named) {
        ++current.unnamed_locks;
        note_fault(kind, lock);
        return;
    }
    if (kind == read_lock_event)
        ++current.read_locks[owner];
    else
        ++current.mutexes[owner];
}

void* counted_new(size_t size) {
    void* p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_heap(p);
    note_object(p, size);
    return p;
}

void* counted_aligned_new(size_t size, std::align_val_t alignment) {
    void* p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_heap(p);
    return p;
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    note_heap(p);
    return p;
}
void* calloc(size_t count, size_t size) {
    void* p = __libc_calloc(count, size);
    note_heap(p);
    return p;
}
void* realloc(void* old, size_t size) {
    void* p = __libc_realloc(old, size);
    note_heap(p);
    return p;
}
void free(void* p) {
    if (p != nullptr) note_heap(p);
    if (p != nullptr) forget_object(p);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    note_heap(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    note_heap(p);
    return p;
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    note_heap(p);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t size) {
    void* p = __libc_valloc(size);
    note_heap(p);
    return p;
}
void* pvalloc(size_t size) {
    void* p = __libc_pvalloc(size);
    note_heap(p);
    return p;
}
int pthread_mutex_lock(pthread_mutex_t* m) {
    note_lock(mutex_event, m);
    return real<pthread_mutex_t>("pthread_mutex_lock", real_mutex_lock)(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    note_lock(mutex_event, m);
    return real<pthread_mutex_t>("pthread_mutex_trylock", real_mutex_trylock)(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    note_lock(read_lock_event, l);
    return real<pthread_rwlock_t>("pthread_rwlock_rdlock", real_rdlock)(l);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) {
    note_lock(read_lock_event, l);
    return real<pthread_rwlock_t>("pthread_rwlock_tryrdlock", real_tryrdlock)(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    note_lock(write_lock_event, l);
    return real<pthread_rwlock_t>("pthread_rwlock_wrlock", real_wrlock)(l);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* l) {
    note_lock(write_lock_event, l);
    return real<pthread_rwlock_t>("pthread_rwlock_trywrlock", real_trywrlock)(l);
}
}

void* operator new(size_t size) { return counted_new(size); }
void* operator new[](size_t size) { return counted_new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t size, std::align_val_t alignment) { return counted_aligned_new(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return counted_aligned_new(size, alignment); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }

namespace {

constexpr int room_size = 32;

// Lines the logger would write: taken, then dropped.
class silent_handler : public vlm_logger_handler {
public:
    void handle(vlm_log_level, const char*) override {}
};

struct mode_case {
    int frames;
    std::vector<int> rates;  // talker rates that give whole blocks at this length
};

// One participant's part of the room: every mode appears several times.
struct member {
    int id;
    int rate;
    int channels;
    int format;  // 0 short, 1 float, 2 double
    int input_frames;
};

void configure(vlm_handle lib, const member& m, int k) {
    const int listening = k % 3;  // plain, binaural, loudspeakers
    vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_MIXING_3D_ENABLE, listening != 0);
    vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_DEVICE,
                              listening == 2 ? VLM_DEVICE_SPEAKER : VLM_DEVICE_HEADPHONE);
    const int voice = (k / 3) % 4;  // none, recurrent, neural, neural with every stage
    vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_ANC_ENABLE, voice != 0);
    vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_ANC_HIGH, voice >= 2);
    vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_ANC_MIX, voice == 3 ? 70 : 100);
    vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_AGC_ENABLE, voice == 3 || k % 5 == 1);
    // The equaliser takes talkers at the engine's own rate only.
    if (m.rate == 48000) vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_AUTO_EQ_ENABLE, voice == 3 || k % 4 == 0);
    if (k % 11 == 10) vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
    if (k % 13 == 6) vlm_set_participant_state(lib, 0, m.id, VLM_CONTROL_WHISPER_ROOM, 1);
    vlm_set_participant_position(lib, 0, m.id,
                                 {static_cast<int>(200 * std::sin(0.7 * k)), k % 4 * 10,
                                  static_cast<int>(200 * std::cos(0.7 * k))},
                                 {k * 7 % 360 - 180, 0});
}

// Speech-like input: a vowel with a drifting pitch and some noise, and now
// and then a pause.
void fill_input(const member& m, int block, std::vector<short>& s, std::vector<float>& f, std::vector<double>& d) {
    const bool pause = block % 40 >= 34;
    unsigned noise = 12345u + unsigned(m.id * 7919 + block);
    for (int i = 0; i < m.input_frames; ++i) {
        const double t = double(block * m.input_frames + i) / m.rate;
        noise = noise * 1664525u + 1013904223u;
        double v = pause ? 0.0 : 0.2 * std::sin(2 * M_PI * (140 + 20 * std::sin(t)) * t);
        v += 0.01 * ((noise >> 8) / double(1 << 24) - 0.5);
        for (int c = 0; c < m.channels; ++c) {
            const size_t at = size_t(i * m.channels + c);
            f[at] = float(v);
            d[at] = v;
            s[at] = short(v * 32000);
        }
    }
}

TEST(AudioPathRealtime, EveryModeRunsWithoutHeapCallsOrUnnamedLocks) {
    const mode_case cases[] = {
        {480, {8000, 16000, 24000, 32000, 44100, 48000}},
        {512, {12000, 24000, 48000}},
        {960, {8000, 16000, 22050, 32000, 44100, 48000}},
        {1024, {12000, 24000, 48000}},
    };
    // Backtraces are ready before any audio call needs one.
    void* warm[2];
    backtrace(warm, 2);
    {
        // The counting sees what it is meant to see.
        current = call_record();
        in_audio_call = true;
        delete new int(1);
        std::mutex unnamed_mutex;
        unnamed_mutex.lock();
        unnamed_mutex.unlock();
        in_audio_call = false;
        EXPECT_EQ(current.heap_calls, 2);
        EXPECT_EQ(current.unnamed_locks, 1);
        fault_count = 0;
    }
    constexpr int warm_up_blocks = 30;
    // About two seconds of audio at each block length after the warm-up.
    for (const mode_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << "-sample blocks");
        const int blocks = 2 * 48000 / c.frames;
        vlm_enable_logging(false);
        owner_count = 0;
        vlm_error_code code = VLM_ERROR_NONE;
        vlm_handle lib = vlm_initialize_library(nullptr, nullptr, {48000, c.frames, 2, false, 1}, &code);
        ASSERT_NE(lib, nullptr);
        ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        // The table's and the room's locks are known exactly.
        add_owner(lib, sizeof(vellamund_library), library_kind);
        add_owner(lib->find_room(0), sizeof(vellamund_room), room_kind);
        std::vector<member> members;
        for (int k = 0; k < room_size; ++k) {
            member m;
            m.id = k + 1;
            m.rate = c.rates[size_t(k) % c.rates.size()];
            m.channels = k % 7 == 3 ? 2 : 1;
            m.format = k % 3;
            m.input_frames = int(int64_t(m.rate) * c.frames / 48000);
            const int first = owner_count.load();
            noting_owners = true;
            ASSERT_EQ(vlm_add_participant(lib, 0, m.id, "p", {m.rate, m.channels, VLM_PARTICIPANT_REGULAR}),
                      VLM_ERROR_NONE);
            noting_owners = false;
            // Of the objects the join made, the participant is the one of
            // its size that answers to its id, and its mixer the one it
            // names; any other of their sizes is something else. Objects of
            // the settings' size that the join left alive are taken as
            // settings.
            const vellamund_participant* found = nullptr;
            for (int o = first; o < owner_count.load(); ++o) {
                if (!owners[o].alive || owners[o].kind != participant_kind) continue;
                const auto* candidate = reinterpret_cast<const vellamund_participant*>(owners[o].begin);
                if (found == nullptr && candidate->get_id() == m.id && candidate->get_mixer() != nullptr) {
                    found = candidate;
                } else {
                    owners[o].alive = false;
                }
            }
            ASSERT_NE(found, nullptr);
            // Sizes may coincide (a mixer can be as large as a participant):
            // the object the participant names is its mixer, whatever its size
            // was first taken for.
            const auto mixer_begin = reinterpret_cast<uintptr_t>(found->get_mixer());
            for (int o = first; o < owner_count.load(); ++o) {
                if (owners[o].begin == mixer_begin) {
                    owners[o].kind = mixer_kind;
                    owners[o].alive = true;
                } else if (owners[o].kind == mixer_kind) {
                    owners[o].alive = false;
                }
            }
            members.push_back(m);
        }
        for (int k = 0; k < room_size; ++k) configure(lib, members[size_t(k)], k);
        int kinds_found[kind_count] = {};
        for (int k = 0; k < owner_count.load(); ++k) kinds_found[owners[k].kind] += owners[k].alive;
        EXPECT_EQ(kinds_found[participant_kind], room_size);
        EXPECT_EQ(kinds_found[mixer_kind], room_size);
        EXPECT_GE(kinds_found[settings_kind], room_size);

        std::vector<short> in_s(2048 * 2);
        std::vector<float> in_f(2048 * 2);
        std::vector<double> in_d(2048 * 2);
        std::vector<short> out_s(2 * size_t(c.frames));
        std::vector<float> out_f(2 * size_t(c.frames));
        std::vector<double> out_d(2 * size_t(c.frames));
        silent_handler handler;
        vlm_logger::get_logger()->initialize(&handler);
        vlm_set_log_level(VLM_LOG_VERBOSE);
        vlm_enable_logging(true);

        int failed_calls = 0, heap_calls = 0, unnamed = 0, writes = 0, bad_counts = 0;
        long long mixer_locks = 0;
        fault_count = 0;
        for (int b = 0; b < warm_up_blocks + blocks; ++b) {
            const bool counting = b >= warm_up_blocks;
            for (const member& m : members) {
                fill_input(m, b, in_s, in_f, in_d);
                current = call_record();
                in_audio_call = counting;
                const vlm_error_code result =
                    m.format == 0   ? vlm_input_audio_short(lib, 0, m.id, in_s.data(), m.input_frames)
                    : m.format == 1 ? vlm_input_audio_float(lib, 0, m.id, in_f.data(), m.input_frames)
                                    : vlm_input_audio_double(lib, 0, m.id, in_d.data(), m.input_frames);
                in_audio_call = false;
                if (!counting) continue;
                failed_calls += result != VLM_ERROR_NONE;
                heap_calls += current.heap_calls;
                unnamed += current.unnamed_locks;
                writes += current.write_locks;
                mixer_locks += current.mutexes[mixer_kind];
                // One table lock, one participant list lock, one input mutex.
                bad_counts += current.read_locks[library_kind] != 1 || current.read_locks[room_kind] != 1 ||
                              current.mutexes[participant_kind] != 1 || current.mutexes[mixer_kind] > room_size - 1;
            }
            for (const member& m : members) {
                current = call_record();
                in_audio_call = counting;
                const vlm_error_code result = m.format == 0   ? vlm_output_audio_short(lib, 0, m.id, out_s.data())
                                              : m.format == 1 ? vlm_output_audio_float(lib, 0, m.id, out_f.data())
                                                              : vlm_output_audio_double(lib, 0, m.id, out_d.data());
                in_audio_call = false;
                if (!counting) continue;
                failed_calls += result != VLM_ERROR_NONE && result != VLM_ERROR_NO_INPUT_AUDIO;
                heap_calls += current.heap_calls;
                unnamed += current.unnamed_locks;
                writes += current.write_locks;
                bad_counts += current.read_locks[library_kind] != 1 || current.read_locks[room_kind] != 1 ||
                              current.mutexes[participant_kind] != 1 || current.mutexes[mixer_kind] != 1;
            }
            if (b % 25 == 24) {
                // Now and then a participant's queued audio is dropped: every
                // mixer that holds its blocks, and its own.
                const member& m = members[size_t(b / 25) % members.size()];
                current = call_record();
                in_audio_call = counting;
                const vlm_error_code result = vlm_flush_data(lib, 0, m.id);
                in_audio_call = false;
                if (!counting) continue;
                failed_calls += result != VLM_ERROR_NONE;
                heap_calls += current.heap_calls;
                unnamed += current.unnamed_locks;
                writes += current.write_locks;
                bad_counts += current.read_locks[library_kind] != 1 || current.read_locks[room_kind] != 1 ||
                              current.mutexes[participant_kind] != 0 || current.mutexes[mixer_kind] != room_size;
            }
        }
        vlm_enable_logging(false);
        vlm_logger::get_logger()->initialize(nullptr);
        vlm_set_log_level(VLM_LOG_WARNING);

        EXPECT_EQ(failed_calls, 0);
        // Talkers reached their listeners' mixers (controls are read
        // without the settings mutex, so none need be taken).
        EXPECT_GT(mixer_locks, 0);
        EXPECT_EQ(heap_calls, 0) << "heap calls inside audio calls";
        EXPECT_EQ(unnamed, 0) << "locks on objects the lock order does not name";
        EXPECT_EQ(writes, 0) << "exclusive locks inside audio calls";
        EXPECT_EQ(bad_counts, 0) << "calls that took the named locks other than once each";
        const int shown = std::min(fault_count.load(), fault_capacity);
        for (int k = 0; k < shown; ++k) {
            static const char* const what[] = {"heap call", "mutex", "shared lock", "exclusive lock"};
            std::fprintf(stderr, "%s at %p, from:\n", what[faults[k].kind], reinterpret_cast<void*>(faults[k].address));
            backtrace_symbols_fd(faults[k].stack, faults[k].frames, 2);
        }
        vlm_destroy_library(lib);
        vlm_enable_logging(true);
    }
}

}  // namespace
