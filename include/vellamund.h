/*
 * Vellamund: real-time conferencing audio engine, public C interface.
 *
 * OVERVIEW
 *
 * One engine instance is a library object, handed out as an opaque vlm_handle
 * by vlm_initialize_library (or vlm_initialize_library_from_memory) and owned
 * by the caller until vlm_destroy_library. An engine holds rooms; a room
 * holds participants. A participant is a talker (its voice enters the engine
 * through vlm_input_audio_*), a listener (it receives a mix of the others
 * through vlm_output_audio_*), or both (vlm_participant_type). For every
 * listener the engine mixes the other participants of its room, as a plain
 * stereo sum or, with 3D mixing on, placed around the listener with
 * head-related impulse responses. Several engines may exist at once; they
 * share only the logger and read-only tables.
 *
 * A typical program: vlm_initialize_library, vlm_create_room,
 * vlm_add_participant for each person, vlm_set_participant_position (open
 * rooms) or vlm_set_participant_seat (closed rooms), the controls through
 * vlm_set_participant_state; then once per block (10 or 20 ms) one
 * vlm_input_audio_* per talker and one vlm_output_audio_* per listener; at
 * the end vlm_destroy_library.
 *
 * COORDINATES AND UNITS
 *
 *  - Positions are whole numbers in the room's length unit, the unit of the
 *    room-layout document and of the distance controls. The 3D rendering's
 *    room sound is made for distances of 0 to 300 units, a layer every 100
 *    units: with the unit taken as 1 cm, 0 to 3 m.
 *  - Axes as the listener sees them when its heading is (0, 0): +x to the
 *    right, +y up, +z straight ahead.
 *  - Headings (vlm_heading) and angles are whole degrees. Azimuth -180..180,
 *    positive to the right (clockwise seen from above: 90 is +x, -90 is -x,
 *    180 behind); elevation -90..90, positive up. A listener's heading turns
 *    the scene it hears: with azimuth heading 90 it faces +x, and a talker at
 *    +z is heard at azimuth -90, on its left. A talker's heading is stored and
 *    reported but does not change how it is heard.
 *  - vlm_get_participant_spherical gives where a listener hears a talker:
 *    azimuth, elevation (degrees, truncated toward zero) and distance (units).
 *  - In an open room (the built-in layout, or a layout with "openRoom")
 *    participants stand at free positions; a newcomer stands at (0, 0, 0)
 *    with heading (0, 0) and seat number -1 until positioned. In a closed
 *    room (a layout without "openRoom"), each newcomer takes the first free
 *    seat of the layout and participants move only from seat to seat.
 *
 * SAMPLES AND BUFFERS
 *
 *  - Full scale is 1.0 for float and double samples and 32768 for short
 *    samples (a short sample s is s / 32768.0). Float and double talker input
 *    up to 4.0 (+12 dB) passes unchanged; beyond that it is limited. Each
 *    listener's stereo mix passes a limiter at -0.2 dBFS (unless its stereo
 *    bypass is on); short output is clipped to -32768..32767.
 *  - The engine's block is fixed at start-up: output_number_frames frames at
 *    the output rate, 10 or 20 ms (see vlm_library_configuration). A talker's
 *    block holds the same time at its own rate: input_sampling_rate x
 *    output_number_frames / output_sampling_rate frames (160 frames for a
 *    16000 Hz talker with 10 ms blocks).
 *  - Channel layout: a two-channel buffer is interleaved (L R L R ...) when
 *    the configuration's interleaved flag is set, else planar (all left
 *    samples, then all right samples). One-channel buffers are plain.
 *  - Buffers passed to the engine are only read during the call, and output
 *    buffers only written during the call; the engine keeps no pointer to
 *    them. Texts passed in (names, paths) are copied. Texts returned belong
 *    to the library (constant, or valid until vlm_destroy_library).
 *
 * BUFFERING AND DELAY
 *
 *  - A talker's input call processes its block at once (noise suppression,
 *    equaliser, gain control) and queues the result to every listener of the
 *    room that hears it; a listener's output call mixes one block from each
 *    talker's queue. Call each listener's output once per block, on the
 *    listener's audio clock; talkers may deliver unevenly (network jitter).
 *  - A listener's queues are bounded and preallocated: 8 blocks for each
 *    talker it hears, pooled among its talkers, plus one block per talker,
 *    and never more than about one second per talker. When a talker's queue
 *    is full, or the pool is used up, the oldest queued block is dropped; the
 *    talker's input call still returns VLM_ERROR_NONE. A listener that falls
 *    behind therefore loses old audio, not new.
 *  - Each voice path keeps its own delay at 48 kHz: with no voice stage on,
 *    none; the recurrent denoiser 480 samples (10 ms), the neural one 720
 *    (15 ms), each one block more with 512- or 1024-frame blocks; the
 *    equaliser adds 512 and the gain control 600 (640 with 512- or
 *    1024-frame blocks); the de-esser adds none. A talker that is not at
 *    48000 Hz adds 128 samples of its own rate; stereo bypass skips every
 *    stage. When a stage is switched on or off the voice moves to the new
 *    path's delay over up to half a second, in a pause where it can, without
 *    a gap or a click. The README's table gives the mouth-to-ear delay of
 *    each path and listener mode.
 *  - That much of the end of a talk spurt stays inside the engine until the
 *    talker sends more: when a talker stops, send blocks of silence for
 *    50 ms, or keep sending. A muted block, vlm_flush_data or 400 ms without
 *    an input block restarts the talker's voice path with every stage
 *    cleared, so nothing from before is heard after.
 *  - After a talker's last queued block, a listener's output goes on for a
 *    few blocks (its limiter's look-ahead, the 3D room sound, the loudspeaker
 *    filters) before VLM_ERROR_NO_INPUT_AUDIO.
 *  - vlm_flush_data drops what is queued.
 *
 * THREADS AND REAL TIME
 *
 *  - The engine starts no thread: every call runs on the caller's thread.
 *  - Every call that takes a handle may run at the same time as any other on
 *    other threads, with three exceptions: vlm_add_event_manager (register
 *    managers before other threads use the handle), vlm_destroy_library (no
 *    other call on that handle may run during it or after it) and the logger
 *    classes' initialize (install a handler before other threads log).
 *  - A talker's input and a listener's output may run on different threads
 *    at the same time (a network thread and the audio thread), also for one
 *    participant that talks and listens. Audio calls for different
 *    participants run in parallel; two input calls for the same talker are
 *    taken one after the other (in no defined order), as are two output
 *    calls for the same listener.
 *  - The audio calls (vlm_input_audio_*, vlm_output_audio_*) allocate no
 *    memory once the participants are in place, and take only these locks,
 *    each for the duration of the call or shorter: the engine's room table
 *    (shared), the room's participant list (shared), the participant's input
 *    or output lock, the listeners' mixer locks, the participants' settings
 *    locks (held for single reads), and the logger's lock when a line is
 *    logged (a line below the log level is dropped without it). They wait
 *    only while a call that changes the scene holds one of those locks:
 *    vlm_create_room, vlm_destroy_room and vlm_set_room_layout hold the room
 *    table exclusively, so they pause the audio of every room of the engine;
 *    vlm_add_participant (briefly, after building the participant without
 *    the lock), vlm_remove_participant, vlm_set_participant_seat and
 *    vlm_set_participant_position hold their room's participant list
 *    exclusively, pausing that room's audio. Control changes
 *    (vlm_set_participant_state) and queries hold the room's locks shared
 *    and run beside the audio; a control change takes effect with the
 *    participant's next block.
 *  - Logging at VLM_LOG_INFO or below from an audio thread formats text under
 *    the logger's lock; leave the level at its default (WARNING) in real
 *    time, where only problems are logged.
 *
 * RESULTS AND ERRORS
 *
 *  - Every call that takes a handle returns a vlm_error_code (VLM_ERROR_NONE,
 *    -10000, is success); no exception ever leaves the library. Failures are
 *    also written to the log at WARNING or ERROR with the reason (a null
 *    output pointer of a query is answered without a line).
 *  - A null handle is logged at ERROR ("Your vlm_handle is null. Please use
 *    vlm_initialize_library to get a valid handle.") and gives
 *    VLM_ERROR_HANDLE_NULL, unless the call states otherwise.
 *  - On failure, output arguments are cleared (zeros, an empty name), except
 *    where a call states other failure values; nothing else has changed,
 *    except where a call says so.
 *  - Event-manager records and log handlers belong to the caller and are
 *    never freed by the engine.
 *  - When memory runs out inside a call, it logs at ERROR and returns
 *    VLM_ERROR_DATA_NULL; any other unexpected internal failure is logged at
 *    ERROR and returned as VLM_ERROR_INVALID_VALUE.
 */
#ifndef VELLAMUND_H
#define VELLAMUND_H

#include <stdbool.h>

#if defined(_WIN32)
#if defined(VLM_BUILDING_LIBRARY)
#define VLM_API __declspec(dllexport)
#else
#define VLM_API __declspec(dllimport)
#endif
#else
/* The library is built with hidden visibility; only what carries VLM_API is
 * exported. The same attribute is harmless on the caller's side. */
#define VLM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Result codes                                                              */
/* ------------------------------------------------------------------------ */

/* The result of every status-returning call. Success is VLM_ERROR_NONE,
 * which is -10000, not 0: test results against VLM_ERROR_NONE. What each
 * code means for the caller:
 *  VLM_ERROR_NONE                 success.
 *  VLM_ERROR_HANDLE_NULL          the handle is null (a programming error).
 *  VLM_ERROR_DATA_NULL            a required pointer (buffer, output, record)
 *                                 is null, or memory ran out; nothing done.
 *  VLM_ERROR_DATA_LENGTH          an audio block of the wrong frame count, a
 *                                 name buffer too short, or (start-up) an
 *                                 output frame count the rules refuse.
 *  VLM_ERROR_NUM_CHANNELS         a channel count other than 1 or 2.
 *  VLM_ERROR_SAMPLE_RATE          a rate the engine does not take (see the
 *                                 configuration records).
 *  VLM_ERROR_SPATIAL_QUALITY      spatial quality outside 1 to 5.
 *  VLM_ERROR_INVALID_ROOM_ID      no room of that id, or (create) it exists.
 *  VLM_ERROR_INVALID_PARTICIPANT_ID  no participant of that id in the room,
 *                                 or (add) it exists; also a listener asked
 *                                 about itself.
 *  VLM_ERROR_INVALID_CONTROL      no such control, or an operation not
 *                                 available here: auto EQ for a talker not
 *                                 at 48000 Hz, positioning in a closed
 *                                 room, the websocket calls.
 *  VLM_ERROR_INVALID_VALUE        a value out of its range (the log names the
 *                                 range), a layout or seat that does not
 *                                 exist, a log level outside 0 to 4.
 *  VLM_ERROR_INVALID_HEADING      azimuth outside -180..180 or elevation
 *                                 outside -90..90.
 *  VLM_ERROR_ROOM_CONFIGURATION   the room-layout document is not valid JSON
 *                                 or lacks "room_list" or "default".
 *  VLM_ERROR_NO_INPUT_AUDIO       not an error: the listener had nothing to
 *                                 hear; its buffer has been zeroed.
 *  VLM_ERROR_PARTICIPANT_TYPE     an invalid participant type, or an audio
 *                                 call the type does not allow (output for a
 *                                 source-only talker, input for a
 *                                 listener-only participant).
 *  VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED  vlm_destroy_library with a null
 *                                 handle.
 *  VLM_ERROR_FILE_NOT_FOUND       a configuration file cannot be opened.
 *  VLM_ERROR_WEBSOCKET_CONFIGURATION  a websocket configuration key is
 *                                 missing or invalid.
 * -9984 to -9981 are not used. */
typedef int vlm_error_code;

enum {
    VLM_ERROR_NONE = -10000,
    VLM_ERROR_HANDLE_NULL = -9999,                 /* null handle; output on a participant without mixer */
    VLM_ERROR_DATA_NULL = -9998,                   /* a required pointer argument is null */
    VLM_ERROR_DATA_LENGTH = -9997,                 /* frame count, block length or name buffer length */
    VLM_ERROR_NUM_CHANNELS = -9996,                /* channel count other than 1 or 2 */
    VLM_ERROR_SAMPLE_RATE = -9995,                 /* sampling rate not allowed */
    VLM_ERROR_SPATIAL_QUALITY = -9994,             /* spatial quality outside 1 to 5 */
    VLM_ERROR_INVALID_ROOM_ID = -9993,             /* room missing, or already existing */
    VLM_ERROR_INVALID_PARTICIPANT_ID = -9992,      /* participant missing, or already existing */
    VLM_ERROR_INVALID_CONTROL = -9991,             /* control missing, or operation not available */
    VLM_ERROR_INVALID_VALUE = -9990,               /* value out of range or not accepted */
    VLM_ERROR_INVALID_HEADING = -9989,             /* azimuth outside -180..180 or elevation outside -90..90 */
    VLM_ERROR_ROOM_CONFIGURATION = -9988,          /* room-layout document not valid */
    VLM_ERROR_NO_INPUT_AUDIO = -9987,              /* no source had audio queued for the listener */
    VLM_ERROR_PARTICIPANT_TYPE = -9986,            /* invalid type, or call not allowed for the type */
    VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED = -9985, /* vlm_destroy_library with a null handle */
    /* -9984 to -9981 are not used. */
    VLM_ERROR_FILE_NOT_FOUND = -9980,         /* a configuration file cannot be opened */
    VLM_ERROR_WEBSOCKET_CONFIGURATION = -9979 /* a websocket configuration key missing or invalid */
};

/* ------------------------------------------------------------------------ */
/* Logging                                                                   */
/* ------------------------------------------------------------------------ */

/* Log levels, lowest first. The engine logs each successful change of the
 * scene at INFO, refused arguments at WARNING or ERROR, and per-block notes
 * (a listener with nothing to hear) at DEBUG. The default level is WARNING. */
typedef enum vlm_log_level {
    VLM_LOG_VERBOSE = 0,
    VLM_LOG_DEBUG = 1,
    VLM_LOG_INFO = 2,
    VLM_LOG_WARNING = 3,
    VLM_LOG_ERROR = 4,
    /* Keep the type as wide as int: levels outside 0 to 4 are legal values
     * (they are compared like any other int). */
    VLM_LOG_LEVEL_MIN_ENUM_ = -0x7fffffff - 1,
    VLM_LOG_LEVEL_MAX_ENUM_ = 0x7fffffff
} vlm_log_level;

/* ------------------------------------------------------------------------ */
/* Configuration and scene types                                             */
/* ------------------------------------------------------------------------ */

/* Opaque pointer to one library object. */
typedef struct vellamund_library* vlm_handle;

/* Output side of the engine, fixed at start-up, the same for every listener.
 *  output_sampling_rate:   Hz: 8000, 16000, 24000, 32000 or 48000. Inside,
 *                          the engine works at 48000 Hz and resamples.
 *  output_number_frames:   frames per output call; frames x 48000 / rate must
 *                          be 480, 512, 960 or 1024 (the internal block):
 *                          10 or 20 ms, or 512 or 1024 frames at 48000 Hz
 *                          (24000 Hz also takes 256 and 512, 32000 Hz 683).
 *                          At 48000 Hz: 480 is 10 ms, 960 is 20 ms.
 *  output_number_channels: 1 or 2 (one channel: the stereo mix summed with
 *                          weights of 0.707).
 *  interleaved:            two-channel buffers, input and output, interleaved
 *                          (true) or planar (false).
 *  spatial_quality:        1 to 5: the length of the head-related responses,
 *                          512, 1024, 2048, 4096 or 8192 taps. Higher
 *                          qualities keep more of the room sound and cost
 *                          more time per listener and memory at start-up
 *                          (the prepared tables take up to about 180 MB at
 *                          5, shared by every engine of the process with the
 *                          same block and quality). 3 is a good start. */
typedef struct vlm_library_configuration {
    int output_sampling_rate;
    int output_number_frames;
    int output_number_channels;
    bool interleaved;
    int spatial_quality;
} vlm_library_configuration;

/* What a participant does. A talker's resources (denoisers, gain control,
 * equaliser) are built only for types 1 and 2, a listener's (mixer, 3D
 * renderer, loudspeaker filters, limiter) only for types 1 and 3, so choose
 * the narrowest type. A participant never hears itself. */
typedef enum vlm_participant_type {
    VLM_PARTICIPANT_REGULAR = 1,       /* input and output */
    VLM_PARTICIPANT_SOURCE_ONLY = 2,   /* talks, hears nothing */
    VLM_PARTICIPANT_LISTENER_ONLY = 3, /* hears, has no input */
    /* Keep the type as wide as int: callers may pass any value, which the
     * engine refuses with VLM_ERROR_PARTICIPANT_TYPE. */
    VLM_PARTICIPANT_TYPE_MIN_ENUM_ = -0x7fffffff - 1,
    VLM_PARTICIPANT_TYPE_MAX_ENUM_ = 0x7fffffff
} vlm_participant_type;

/* One participant, as given to vlm_add_participant. The input values are
 * checked for every type, also for a listener-only participant, which does
 * not use them (give it its output rate and 1 channel).
 *  input_sampling_rate:   Hz, at most 48000; input_sampling_rate x
 *                         output_number_frames must be a multiple of
 *                         output_sampling_rate (with 10 ms blocks: any
 *                         multiple of 100 Hz, e.g. 8000, 16000, 44100,
 *                         48000). The talker is resampled to 48000 Hz.
 *  input_number_channels: 1 or 2. A two-channel talker reaches a plain
 *                         (not 3D) mix in stereo; when any of its voice
 *                         stages is on, they work on its mono down-mix and
 *                         it is heard as mono; a 3D listener always hears it
 *                         as one mono source at its position.
 *  type:                  a vlm_participant_type. */
typedef struct vlm_participant_configuration {
    int input_sampling_rate;
    int input_number_channels;
    vlm_participant_type type;
} vlm_participant_configuration;

/* A point in the room's length unit: +x right, +y up, +z ahead (see
 * COORDINATES AND UNITS above). */
typedef struct vlm_position {
    int x;
    int y;
    int z;
} vlm_position;

/* Where a participant faces, whole degrees: azimuth -180..180 (positive
 * turns to the right), elevation -90..90 (positive looks up). */
typedef struct vlm_heading {
    int azimuth_heading;
    int elevation_heading;
} vlm_heading;

/* A participant's place: seat number (from 1; -1 when it stands freely in an
 * open room), position and heading. A seat number above the layout's seat
 * count names a stacked copy of seat ((number - 1) mod count) + 1. */
typedef struct vlm_seat {
    int seat_id;
    int x;
    int y;
    int z;
    int azimuth_heading;
    int elevation_heading;
} vlm_seat;

/* The per-participant controls, set with vlm_set_participant_state. Each
 * belongs to one side: TALKER controls change what a participant sends and
 * act only when it has an input side (types 1 and 2); LISTENER controls
 * change what a participant hears and act only when it has an output side
 * (types 1 and 3). A control set on a participant of the other side is
 * accepted, stored and reported back, and has no effect (3D mixing on a
 * talker only makes a two-channel talker be mixed down to mono). A value out
 * of range gives VLM_ERROR_INVALID_VALUE and leaves the control as it was.
 *
 *  1 STEREO_BYPASS_ENABLE  both   0 or 1, default 0. On: the talker's voice
 *                                 skips every voice stage and its delay, and
 *                                 the listener's output skips the 3D
 *                                 rendering, loudspeaker filters, limiter and
 *                                 master gain (a plain stereo sum).
 *  2 MUTE_ENABLE           talker 0 or 1, default 0. On: the talker's blocks
 *                                 are dropped (its input call still succeeds).
 *  3 ANC_ENABLE            talker 0 or 1, default 0: noise suppression.
 *  4 ANC_HIGH              talker 0 or 1, default 1: which denoiser: 1 the
 *                                 neural one (stronger; about 2.4 % of one
 *                                 core per talker), 0 the recurrent one
 *                                 (lighter). Switching cross-fades over one
 *                                 block.
 *  5 ANC_MIX               talker 0 to 100, default 100: per cent of the
 *                                 denoised voice in the blend with the
 *                                 original.
 *  6 AGC_ENABLE            talker 0 or 1, default 0: automatic gain control
 *                                 (with a de-esser).
 *  7 AUTO_EQ_ENABLE        talker 0 or 1, default 0: automatic equaliser (with
 *                                 a de-esser). Talkers at 48000 Hz only: for
 *                                 any other rate setting it (also to 0) gives
 *                                 VLM_ERROR_INVALID_CONTROL.
 *  8 MIXING_3D_ENABLE      listener 0 or 1, default 0. On: the listener hears
 *                                 each talker from where it stands (binaural
 *                                 rendering); off: a plain stereo sum.
 *  9 MIXING_3D_ATTENUATION listener 0 to 40, default 6: dB of level lost per
 *                                 100 units of distance (3D only).
 * 10 MIXING_3D_MAX_DISTANCE listener 0 or more, default 300: units; beyond
 *                                 it the distance attenuation grows no more.
 * 11 MIXING_3D_REVERB_ENABLE listener 0 or 1, default 1. On: the room sound
 *                                 follows each talker's distance (dry up
 *                                 close, more room sound up to 300 units);
 *                                 off: every talker has the room sound of a
 *                                 fixed distance of 100. The level still
 *                                 follows control 9.
 * 12 DEVICE                listener 1 (VLM_DEVICE_HEADPHONE, default) or 2
 *                                 (VLM_DEVICE_SPEAKER: crosstalk-cancelling
 *                                 filters for a pair of loudspeakers).
 * 13 HALF_SPAN_ANGLE       listener 0 to 89, default 15: degrees from straight
 *                                 ahead to each loudspeaker (device 2 only).
 * 14 MASTER_GAIN           listener 0 to 100, default 100: per cent of the
 *                                 output amplitude (50 is -6 dB).
 * 15 WHISPER_ROOM          both   0 to 100, default 0 (none). Members of one
 *                                 whisper room hear each other at full level
 *                                 and are not heard outside it; a member
 *                                 still hears the main room at a quarter of
 *                                 the amplitude (-12 dB).
 * 16 SIDEBAR_ROOM          both   0 to 100, default 0 (none). Members of one
 *                                 sidebar hear only each other.
 * 17 (VLM_CONTROL_NONE) stands for no control. */
typedef enum vlm_audio_control {
    VLM_CONTROL_STEREO_BYPASS_ENABLE = 1,     /* 0 or 1, default 0 */
    VLM_CONTROL_MUTE_ENABLE = 2,              /* 0 or 1, default 0 */
    VLM_CONTROL_ANC_ENABLE = 3,               /* 0 or 1, default 0 */
    VLM_CONTROL_ANC_HIGH = 4,                 /* 0 or 1, default 1 */
    VLM_CONTROL_ANC_MIX = 5,                  /* 0 to 100, default 100 */
    VLM_CONTROL_AGC_ENABLE = 6,               /* 0 or 1, default 0 */
    VLM_CONTROL_AUTO_EQ_ENABLE = 7,           /* 0 or 1, default 0 */
    VLM_CONTROL_MIXING_3D_ENABLE = 8,         /* 0 or 1, default 0 */
    VLM_CONTROL_MIXING_3D_ATTENUATION = 9,    /* 0 to 40 dB, default 6 */
    VLM_CONTROL_MIXING_3D_MAX_DISTANCE = 10,  /* 0 or more, default 300 */
    VLM_CONTROL_MIXING_3D_REVERB_ENABLE = 11, /* 0 or 1, default 1 */
    VLM_CONTROL_DEVICE = 12,                  /* a vlm_device_types value, default 1 */
    VLM_CONTROL_HALF_SPAN_ANGLE = 13,         /* 0 to 89, default 15 */
    VLM_CONTROL_MASTER_GAIN = 14,             /* 0 to 100, default 100 */
    VLM_CONTROL_WHISPER_ROOM = 15,            /* 0 to 100, default 0 */
    VLM_CONTROL_SIDEBAR_ROOM = 16,            /* 0 to 100, default 0 */
    VLM_CONTROL_NONE = 17
} vlm_audio_control;

typedef enum vlm_device_types { VLM_DEVICE_HEADPHONE = 1, VLM_DEVICE_SPEAKER = 2 } vlm_device_types;

/* Change notifications. Any member may be null. Callbacks run on the thread
 * of the call that made the change, after it succeeded, in registration
 * order, while the engine's room-table lock is held: they must return soon
 * and must not call back into the same engine. The name pointers are the
 * caller's and valid only during the callback. Removing participants by
 * destroying their room fires no remove_participant. */
typedef struct vlm_event_manager_t {
    void (*create_room)(int room_id);
    void (*destroy_room)(int room_id);
    void (*add_participant)(int room_id, int participant_id, const char* name,
                            vlm_participant_configuration configuration);
    void (*remove_participant)(int room_id, int participant_id);
    void (*move_participant)(int room_id, int participant_id, vlm_seat seat);
    void (*set_participant_position)(int room_id, int participant_id, vlm_position position, vlm_heading heading);
    void (*set_participant_state)(int room_id, int participant_id, int control, int value);
    void (*set_all_participants_state)(int room_id, int control, int value);
    void (*set_room_layout)(int room_id, int layout_id);
    void (*set_name)(int room_id, int participant_id, const char* name);
} vlm_event_manager_t;

/* ------------------------------------------------------------------------ */
/* Free-standing calls (no handle; usable at any time)                       */
/* ------------------------------------------------------------------------ */

/* The calls in this section need no engine, keep no state of their own and
 * may be called from any thread at any time, also before any engine exists.
 * Their texts are constants of the library: never freed, never null. */

/* The library's version text, "v2.0.0" for this release. */
VLM_API const char* vlm_get_version(void);

/* Turns all engine log output on (the default) or off, for every engine of
 * the process; off drops even ERROR lines. Returns VLM_ERROR_NONE. */
VLM_API vlm_error_code vlm_enable_logging(bool enabled);

/* Sets the lowest level that is logged, for every engine of the process
 * (0 VERBOSE .. 4 ERROR; default 3, WARNING; a line at the level passes).
 * Outside 0 to 4: a WARNING line, VLM_ERROR_INVALID_VALUE, the level
 * unchanged. Lines go to standard output unless a vlm_logger_handler is
 * installed (vlm_logger.h, C++). */
VLM_API vlm_error_code vlm_set_log_level(int level);

/* The name of a result code, for messages: "VLM_ERROR_DATA_NULL" for
 * VLM_ERROR_DATA_NULL and so on for every code above. A value that is no
 * result code (0, 17, -9981) also gives "VLM_ERROR_NONE": the text does not
 * tell success from an unknown code, so compare the code itself with
 * VLM_ERROR_NONE. Never null. */
VLM_API const char* vlm_error_code_to_string(int error_code);

/* The name of a control 1 to 16, e.g. "VLM_CONTROL_MASTER_GAIN" for 14; the
 * empty text (and a WARNING line) for any other value. Never null. */
VLM_API const char* vlm_audio_control_to_string(int control);

/* The control a name stands for ("vlm_control_device" gives 12: letter case
 * is ignored, nothing else), or 17 (VLM_CONTROL_NONE) with a WARNING line. A
 * null text gives 17. */
VLM_API int vlm_string_to_audio_control(const char* control_name);

/* A control value written as a decimal number (leading blanks and a sign
 * allowed, anything after the digits ignored: "42abc" gives 42) or as one of
 * the words VLM_DEVICE_HEADPHONE (1), VLM_DEVICE_SPEAKER (2), VLM_ENABLE or
 * TRUE (1), VLM_DISABLE or FALSE (0), letter case ignored. Otherwise (no
 * digits, a number beyond int, a null text) a WARNING line and
 * VLM_ERROR_INVALID_VALUE, which the text "-9990" also gives. The words are
 * read for any control; vlm_set_participant_state checks the range. */
VLM_API int vlm_string_to_participant_value(const char* value_text);

/* ------------------------------------------------------------------------ */
/* Library                                                                   */
/* ------------------------------------------------------------------------ */

/* Starts an engine (strict start-up).
 *  room_layout_path:      a room-layout JSON document (read at once, the
 *                         path is not kept), or null for the built-in
 *                         layout: one open room where participants stand at
 *                         free positions.
 *  websocket_config_path: a websocket configuration file, or null for none.
 *                         The websocket transport is not part of this build:
 *                         with null the engine logs one ERROR line ("The
 *                         library will work properly except ...") and works.
 *  configuration:         the output side, checked in the order of its
 *                         fields (see vlm_library_configuration).
 *  error_code:            receives the result in every case (may be null).
 * Returns the handle, or null on failure: VLM_ERROR_SAMPLE_RATE,
 * VLM_ERROR_DATA_LENGTH, VLM_ERROR_NUM_CHANNELS, VLM_ERROR_SPATIAL_QUALITY
 * (configuration), VLM_ERROR_FILE_NOT_FOUND, VLM_ERROR_ROOM_CONFIGURATION
 * (documents), VLM_ERROR_WEBSOCKET_CONFIGURATION, or VLM_ERROR_DATA_NULL
 * when memory runs out. Prepares the head-related tables for the block
 * length and quality (shared with other engines of the process that use the
 * same), which takes up to about a second at quality 5: start engines before
 * real time begins. May run on any thread, also beside other engines. */
VLM_API vlm_handle vlm_initialize_library(const char* room_layout_path, const char* websocket_config_path,
                                          vlm_library_configuration configuration, vlm_error_code* error_code);

/* Lenient start-up: like vlm_initialize_library, but a missing or invalid
 * room-layout document or websocket configuration (or a null path) is logged
 * as WARNING and the engine starts with the built-in layout and no websocket
 * server. Configuration errors still fail. Despite its name it reads files,
 * not memory. */
VLM_API vlm_handle vlm_initialize_library_from_memory(const char* room_layout_path, const char* websocket_config_path,
                                                      vlm_library_configuration configuration,
                                                      vlm_error_code* error_code);

/* Destroys the engine with its rooms and participants (no events fire) and
 * frees its memory; returns VLM_ERROR_NONE. A null handle gives
 * VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED. Takes no lock: no other call may use
 * the handle during it or afterwards (stop the audio threads first). */
VLM_API vlm_error_code vlm_destroy_library(vlm_handle handle);

/* The configuration given at start-up, as given. A null handle gives every
 * int -1 and interleaved false. Takes no lock. */
VLM_API vlm_library_configuration vlm_get_library_configuration(vlm_handle handle);

/* The room-layout document (or the built-in one) as compact JSON text, owned
 * by the engine and valid until vlm_destroy_library. A null handle gives the
 * constant text {"error_code": "VLM_ERROR_HANDLE_NULL"}. Takes no lock. */
VLM_API const char* vlm_get_json_all_room_layouts(vlm_handle handle);

/* Registers change callbacks (see vlm_event_manager_t). The record is kept
 * by pointer: it stays the caller's and must stay valid and unchanged until
 * vlm_destroy_library. A record registered twice is called twice; there is
 * no removal. Takes no lock: register before other threads use the handle. A
 * null record gives VLM_ERROR_DATA_NULL. */
VLM_API vlm_error_code vlm_add_event_manager(vlm_handle handle, const vlm_event_manager_t* event_manager);

/* The websocket transport is not available in this build: both calls log a
 * WARNING and return VLM_ERROR_INVALID_CONTROL; nothing is sent. */
VLM_API vlm_error_code vlm_enable_websockets(vlm_handle handle, bool enable);
VLM_API vlm_error_code vlm_send_custom_websocket_event(vlm_handle handle, int room_id, const char* message);

/* ------------------------------------------------------------------------ */
/* Rooms                                                                     */
/* ------------------------------------------------------------------------ */

/* Rooms are numbered by the caller (any int). Creating, destroying and
 * changing the layout of a room pause the audio of every room of the engine
 * while they run (see THREADS AND REAL TIME). */

/* Creates an empty room with the document's default layout (the built-in
 * open room without a document). An existing id gives
 * VLM_ERROR_INVALID_ROOM_ID. Fires create_room. */
VLM_API vlm_error_code vlm_create_room(vlm_handle handle, int room_id);

/* Destroys a room and its participants (firing destroy_room, and no
 * remove_participant). A missing room gives VLM_ERROR_INVALID_ROOM_ID. */
VLM_API vlm_error_code vlm_destroy_room(vlm_handle handle, int room_id);

/* The number of rooms into *room_count. A null room_count gives
 * VLM_ERROR_DATA_NULL. */
VLM_API vlm_error_code vlm_get_room_count(vlm_handle handle, int* room_count);

/* The id of the room's current layout into *layout_id (0 on failure). */
VLM_API vlm_error_code vlm_get_room_layout(vlm_handle handle, int room_id, int* layout_id);

/* Switches the room to the layout with this id (VLM_ERROR_INVALID_VALUE when
 * no layout has it). Every participant gets the layout's default control
 * values and keeps its seat number in the new layout (one without a seat
 * takes the first free seat); in a layout without seats everyone stands
 * freely (seat number -1) at (0, 0, 0), facing +z. Nothing changes when the room
 * has that layout already. Fires set_room_layout in both cases. */
VLM_API vlm_error_code vlm_set_room_layout(vlm_handle handle, int room_id, int layout_id);

/* ------------------------------------------------------------------------ */
/* Participants                                                              */
/* ------------------------------------------------------------------------ */

/* Participants are numbered by the caller (any int, unique within a room).
 * Every call here may run beside the audio calls; those that move or add or
 * remove someone pause the audio of that room while they run. */

/* Adds a participant to a room: a talker, a listener or both (see
 * vlm_participant_configuration for the checks, which give
 * VLM_ERROR_SAMPLE_RATE, VLM_ERROR_NUM_CHANNELS or
 * VLM_ERROR_PARTICIPANT_TYPE). name: a NUL-terminated text, copied. In a
 * closed room it takes the first free seat and the layout's default control
 * values; in an open room it stands at (0, 0, 0) facing +z. Every listener of
 * the room hears it from its first input block; it hears everyone else.
 * Builds its denoisers, mixer and filters (allocates) before it takes the
 * room's lock. An id already in the room gives
 * VLM_ERROR_INVALID_PARTICIPANT_ID. Fires add_participant. */
VLM_API vlm_error_code vlm_add_participant(vlm_handle handle, int room_id, int participant_id, const char* name,
                                           vlm_participant_configuration configuration);

/* Removes a participant; what it had queued for listeners is dropped. Fires
 * remove_participant. */
VLM_API vlm_error_code vlm_remove_participant(vlm_handle handle, int room_id, int participant_id);

/* The number of participants in the room into *participant_count (0 on
 * failure; a null pointer gives VLM_ERROR_DATA_NULL). */
VLM_API vlm_error_code vlm_get_participant_count(vlm_handle handle, int room_id, int* participant_count);

/* Copies the name and its NUL into name (name_length bytes available); a
 * buffer that is too short gives VLM_ERROR_DATA_LENGTH (the log names the
 * length needed) and a null buffer VLM_ERROR_DATA_NULL. On other failures
 * the buffer holds the empty text. */
VLM_API vlm_error_code vlm_get_participant_name(vlm_handle handle, int room_id, int participant_id, char* name,
                                                int name_length);

/* Renames a participant (the text is copied). Fires set_name. */
VLM_API vlm_error_code vlm_set_participant_name(vlm_handle handle, int room_id, int participant_id, const char* name);

/* The participant's seat record: seat number (-1 when it stands freely),
 * position and heading (all zeros on failure). */
VLM_API vlm_error_code vlm_get_participant_seat(vlm_handle handle, int room_id, int participant_id, vlm_seat* seat);

/* Seats the participant at seat seat_id (from 1 to the layout's seat count,
 * else VLM_ERROR_INVALID_VALUE) and gives it that seat's position and
 * heading. When another participant holds the seat, it takes the seat's
 * first free stacked copy (the same place, or shifted by the layout's
 * stacking distance). Works in open rooms as well, when their layout has
 * seats. Fires move_participant with the seat actually taken. */
VLM_API vlm_error_code vlm_set_participant_seat(vlm_handle handle, int room_id, int participant_id, int seat_id);

/* Position and heading into *position and *heading (null pointers give
 * VLM_ERROR_DATA_NULL). On failure the position is zeroed and the heading is
 * left as it was. */
VLM_API vlm_error_code vlm_get_participant_position(vlm_handle handle, int room_id, int participant_id,
                                                    vlm_position* position, vlm_heading* heading);

/* Places the participant at a free position with a heading (open rooms only:
 * a closed room gives VLM_ERROR_INVALID_CONTROL); its seat number
 * becomes -1. A heading outside -180..180 / -90..90 gives
 * VLM_ERROR_INVALID_HEADING. Every listener hears the new place from its next
 * block (the 3D filters cross-fade over one block). Pauses the room's audio
 * while it runs: for a moving talker, a few calls a second are plenty.
 * Fires set_participant_position. */
VLM_API vlm_error_code vlm_set_participant_position(vlm_handle handle, int room_id, int participant_id,
                                                    vlm_position position, vlm_heading heading);

/* A control's value into *value (0 on failure; a control outside 1 to 16
 * gives VLM_ERROR_INVALID_CONTROL). */
VLM_API vlm_error_code vlm_get_participant_state(vlm_handle handle, int room_id, int participant_id, int control,
                                                 int* value);

/* Sets one of a participant's controls (vlm_audio_control: the table there
 * gives each control's side, range and default). A control outside 1 to 16,
 * or auto EQ for a talker not at 48000 Hz, gives VLM_ERROR_INVALID_CONTROL; a
 * value out of range VLM_ERROR_INVALID_VALUE; the control then keeps its
 * value. Success also for a control of the other side, which then has no
 * effect. Takes effect with the participant's next block; does not pause
 * the audio. Fires set_participant_state. */
VLM_API vlm_error_code vlm_set_participant_state(vlm_handle handle, int room_id, int participant_id, int control,
                                                 int value);

/* Sets a control on every participant of the room. Checked for everyone
 * first: a refusal (a value out of range; auto EQ on while a talker is not at
 * 48000 Hz) changes nobody and fires no event. Auto EQ off skips the talkers
 * not at 48000 Hz. Fires set_all_participants_state. */
VLM_API vlm_error_code vlm_set_all_participants_state(vlm_handle handle, int room_id, int control, int value);

/* The configuration the participant was added with; on failure input rate
 * -1, channels -1 and type 4. */
VLM_API vlm_error_code vlm_get_participant_configuration(vlm_handle handle, int room_id, int participant_id,
                                                         vlm_participant_configuration* configuration);

/* Where the listener hears the source: azimuth and elevation in whole
 * degrees relative to the listener's heading, distance in the room's unit
 * (all 0 on failure). Equal ids give VLM_ERROR_INVALID_PARTICIPANT_ID, a null
 * output VLM_ERROR_DATA_NULL. */
VLM_API vlm_error_code vlm_get_participant_spherical(vlm_handle handle, int room_id, int listener_id, int source_id,
                                                     int* azimuth, int* elevation, int* distance);

/* ------------------------------------------------------------------------ */
/* Audio                                                                     */
/* ------------------------------------------------------------------------ */

/* The audio calls are meant for real-time threads: see THREADS AND REAL TIME
 * above for what they lock and that they do not allocate.
 *
 * One talker block: number_frames must be input_sampling_rate x
 * output_number_frames / output_sampling_rate (else VLM_ERROR_DATA_LENGTH),
 * of the participant's channels (two channels interleaved when the
 * configuration says so, else planar). The block is processed at once by the
 * talker's voice stages and queued to every listener that hears it (see
 * BUFFERING AND DELAY: a full queue drops its oldest block and the call still
 * succeeds); the buffer is only read during the call. A muted talker's block
 * is dropped with VLM_ERROR_NONE. A listener-only participant gives
 * VLM_ERROR_PARTICIPANT_TYPE, a null buffer VLM_ERROR_DATA_NULL. Call it once
 * per block of the talker's audio, on whatever thread delivers it. */
VLM_API vlm_error_code vlm_input_audio_short(vlm_handle handle, int room_id, int participant_id, const short* samples,
                                             int number_frames);
VLM_API vlm_error_code vlm_input_audio_float(vlm_handle handle, int room_id, int participant_id, const float* samples,
                                             int number_frames);
VLM_API vlm_error_code vlm_input_audio_double(vlm_handle handle, int room_id, int participant_id, const double* samples,
                                              int number_frames);

/* One listener block: fills output_number_frames frames of
 * output_number_channels channels at the output rate (two channels
 * interleaved when the configuration says so, else planar) with the mix of
 * one queued block from each talker the listener hears, rendered as the
 * listener's controls say. When no talker had audio queued (and nothing is
 * still sounding out) the buffer is zeroed and the call returns
 * VLM_ERROR_NO_INPUT_AUDIO, which is not an error. A source-only participant
 * gives VLM_ERROR_PARTICIPANT_TYPE, a null buffer VLM_ERROR_DATA_NULL. Call
 * it once per block on the listener's audio clock. Short output is rounded
 * and clipped to -32768..32767. */
VLM_API vlm_error_code vlm_output_audio_short(vlm_handle handle, int room_id, int participant_id, short* samples);
VLM_API vlm_error_code vlm_output_audio_float(vlm_handle handle, int room_id, int participant_id, float* samples);
VLM_API vlm_error_code vlm_output_audio_double(vlm_handle handle, int room_id, int participant_id, double* samples);

/* Drops queued audio: the blocks this participant has queued for every
 * listener, and, when it listens, every block queued for it. A talker's
 * voice path starts afresh with every stage cleared, so nothing held in its
 * delays is heard later. Does not pause the audio. */
VLM_API vlm_error_code vlm_flush_data(vlm_handle handle, int room_id, int participant_id);

#ifdef __cplusplus
}
#endif

#endif /* VELLAMUND_H */
