/*
 * Vellamund: real-time conferencing audio engine, public C interface.
 *
 * One engine instance is a library object, handed out as an opaque vlm_handle
 * by vlm_initialize_library (or vlm_initialize_library_from_memory) and owned
 * by the caller until vlm_destroy_library. Every call that takes a handle
 * returns a vlm_error_code; no exception ever leaves the library.
 *
 * Common rules of the calls that take a handle:
 *  - A null handle is logged at ERROR ("Your vlm_handle is null. Please use
 *    vlm_initialize_library to get a valid handle.") and gives
 *    VLM_ERROR_HANDLE_NULL, unless the call states otherwise.
 *  - On failure, output arguments are cleared (zeros, an empty name), except
 *    where a call states other failure values.
 *  - Returned texts belong to the library; event-manager records and log
 *    handlers belong to the caller and are never freed by the engine.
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

/* The result of every status-returning call. */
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

/* Output side of the engine, fixed at start-up.
 *  output_sampling_rate:   8000, 16000, 24000, 32000 or 48000.
 *  output_number_frames:   frames per output call; frames x 48000 / rate must
 *                          be 480, 512, 960 or 1024 (the internal block).
 *  output_number_channels: 1 or 2.
 *  interleaved:            two-channel buffers interleaved (true) or planar.
 *  spatial_quality:        1 to 5 (impulse responses of 512 to 8192 taps). */
typedef struct vlm_library_configuration {
    int output_sampling_rate;
    int output_number_frames;
    int output_number_channels;
    bool interleaved;
    int spatial_quality;
} vlm_library_configuration;

typedef enum vlm_participant_type {
    VLM_PARTICIPANT_REGULAR = 1,       /* input and output */
    VLM_PARTICIPANT_SOURCE_ONLY = 2,   /* talks, hears nothing */
    VLM_PARTICIPANT_LISTENER_ONLY = 3, /* hears, has no input */
    /* Keep the type as wide as int: callers may pass any value, which the
     * engine refuses with VLM_ERROR_PARTICIPANT_TYPE. */
    VLM_PARTICIPANT_TYPE_MIN_ENUM_ = -0x7fffffff - 1,
    VLM_PARTICIPANT_TYPE_MAX_ENUM_ = 0x7fffffff
} vlm_participant_type;

/* One participant's input side.
 *  input_sampling_rate:   at most 48000; input_sampling_rate x
 *                         output_number_frames must be a multiple of
 *                         output_sampling_rate.
 *  input_number_channels: 1 or 2.
 *  type:                  a vlm_participant_type. */
typedef struct vlm_participant_configuration {
    int input_sampling_rate;
    int input_number_channels;
    vlm_participant_type type;
} vlm_participant_configuration;

/* Coordinates in the room's length unit; y is vertical. */
typedef struct vlm_position {
    int x;
    int y;
    int z;
} vlm_position;

/* Whole degrees: azimuth -180..180, elevation -90..90. */
typedef struct vlm_heading {
    int azimuth_heading;
    int elevation_heading;
} vlm_heading;

/* A seat of a room layout. Seat numbers start at 1; -1 means no seat. */
typedef struct vlm_seat {
    int seat_id;
    int x;
    int y;
    int z;
    int azimuth_heading;
    int elevation_heading;
} vlm_seat;

/* The per-participant controls. 17 stands for no control. */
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

/* Change notifications. Any member may be null. Callbacks run on the calling
 * thread after a change succeeded, in registration order, while the library's
 * room-table lock is held: they must not call back into the same library. */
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

/* "v2.0.0". */
VLM_API const char* vlm_get_version(void);

/* Turns the engine's log output on or off. Returns VLM_ERROR_NONE. */
VLM_API vlm_error_code vlm_enable_logging(bool enabled);

/* Sets the lowest level that is logged (0 VERBOSE .. 4 ERROR; default 3).
 * Outside 0 to 4: WARNING, VLM_ERROR_INVALID_VALUE, the level unchanged. */
VLM_API vlm_error_code vlm_set_log_level(int level);

/* The name of a result code; "VLM_ERROR_NONE" for unlisted values. Never null. */
VLM_API const char* vlm_error_code_to_string(int error_code);

/* The name of a control 1 to 16; the empty text (and a WARNING) otherwise. */
VLM_API const char* vlm_audio_control_to_string(int control);

/* The control a name stands for (letter case ignored), or 17 with a WARNING.
 * A null text gives 17. */
VLM_API int vlm_string_to_audio_control(const char* control_name);

/* A control value written as a decimal number or as one of the words
 * VLM_DEVICE_HEADPHONE, VLM_DEVICE_SPEAKER, VLM_ENABLE, TRUE, VLM_DISABLE,
 * FALSE (letter case ignored). Otherwise (and for a null text) WARNING and
 * VLM_ERROR_INVALID_VALUE. */
VLM_API int vlm_string_to_participant_value(const char* value_text);

/* ------------------------------------------------------------------------ */
/* Library                                                                   */
/* ------------------------------------------------------------------------ */

/* Strict start-up. room_layout_path: the room-layout JSON document, or null
 * for the built-in fallback layout. websocket_config_path: the websocket
 * configuration, or null for none. Returns the handle, or null on failure;
 * *error_code (when error_code is not null) receives the result in every
 * case. Failures: VLM_ERROR_SAMPLE_RATE, VLM_ERROR_DATA_LENGTH,
 * VLM_ERROR_NUM_CHANNELS, VLM_ERROR_SPATIAL_QUALITY (configuration),
 * VLM_ERROR_FILE_NOT_FOUND, VLM_ERROR_ROOM_CONFIGURATION (documents),
 * VLM_ERROR_WEBSOCKET_CONFIGURATION. */
VLM_API vlm_handle vlm_initialize_library(const char* room_layout_path, const char* websocket_config_path,
                                          vlm_library_configuration configuration, vlm_error_code* error_code);

/* Lenient start-up: like vlm_initialize_library, but problems with the two
 * documents become WARNINGs; the engine then uses the fallback layout and has
 * no websocket server. Configuration errors still fail. */
VLM_API vlm_handle vlm_initialize_library_from_memory(const char* room_layout_path, const char* websocket_config_path,
                                                      vlm_library_configuration configuration,
                                                      vlm_error_code* error_code);

/* Destroys the library with its rooms and participants. A null handle gives
 * VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED. No other call may use the handle
 * meanwhile or afterwards. */
VLM_API vlm_error_code vlm_destroy_library(vlm_handle handle);

/* The configuration given at start-up. A null handle gives every int -1 and
 * interleaved false. */
VLM_API vlm_library_configuration vlm_get_library_configuration(vlm_handle handle);

/* The room-layout document as compact JSON text, valid until
 * vlm_destroy_library. A null handle gives
 * {"error_code": "VLM_ERROR_HANDLE_NULL"}. */
VLM_API const char* vlm_get_json_all_room_layouts(vlm_handle handle);

/* Registers change callbacks (kept by pointer; the record stays the
 * caller's and must outlive the library). Register before other threads use
 * the handle. A null record gives VLM_ERROR_DATA_NULL. */
VLM_API vlm_error_code vlm_add_event_manager(vlm_handle handle, const vlm_event_manager_t* event_manager);

/* The websocket transport is not available in this build: both calls log a
 * WARNING and return VLM_ERROR_INVALID_CONTROL. */
VLM_API vlm_error_code vlm_enable_websockets(vlm_handle handle, bool enable);
VLM_API vlm_error_code vlm_send_custom_websocket_event(vlm_handle handle, int room_id, const char* message);

/* ------------------------------------------------------------------------ */
/* Rooms                                                                     */
/* ------------------------------------------------------------------------ */

/* Creates a room with the default layout; an existing id gives
 * VLM_ERROR_INVALID_ROOM_ID. */
VLM_API vlm_error_code vlm_create_room(vlm_handle handle, int room_id);

/* Destroys a room and its participants. */
VLM_API vlm_error_code vlm_destroy_room(vlm_handle handle, int room_id);

/* The number of rooms. A null room_count gives VLM_ERROR_DATA_NULL. */
VLM_API vlm_error_code vlm_get_room_count(vlm_handle handle, int* room_count);

/* The id of the room's current layout (0 on failure). */
VLM_API vlm_error_code vlm_get_room_layout(vlm_handle handle, int room_id, int* layout_id);

/* Switches the room to the layout with this id (VLM_ERROR_INVALID_VALUE when
 * no layout has it); every participant is seated anew. */
VLM_API vlm_error_code vlm_set_room_layout(vlm_handle handle, int room_id, int layout_id);

/* ------------------------------------------------------------------------ */
/* Participants                                                              */
/* ------------------------------------------------------------------------ */

VLM_API vlm_error_code vlm_add_participant(vlm_handle handle, int room_id, int participant_id, const char* name,
                                           vlm_participant_configuration configuration);

VLM_API vlm_error_code vlm_remove_participant(vlm_handle handle, int room_id, int participant_id);

/* The number of participants in the room (0 on failure). */
VLM_API vlm_error_code vlm_get_participant_count(vlm_handle handle, int room_id, int* participant_count);

/* Copies the name and its NUL into name (name_length bytes available); a
 * buffer that is too short gives VLM_ERROR_DATA_LENGTH. On other failures
 * the buffer holds the empty text. */
VLM_API vlm_error_code vlm_get_participant_name(vlm_handle handle, int room_id, int participant_id, char* name,
                                                int name_length);

VLM_API vlm_error_code vlm_set_participant_name(vlm_handle handle, int room_id, int participant_id, const char* name);

/* The participant's seat record (all zeros on failure). */
VLM_API vlm_error_code vlm_get_participant_seat(vlm_handle handle, int room_id, int participant_id, vlm_seat* seat);

/* Seats the participant at seat number seat_id (1-based; taken seats are
 * skipped). */
VLM_API vlm_error_code vlm_set_participant_seat(vlm_handle handle, int room_id, int participant_id, int seat_id);

/* Position and heading. On failure the position is zeroed and the heading is
 * left as it was. */
VLM_API vlm_error_code vlm_get_participant_position(vlm_handle handle, int room_id, int participant_id,
                                                    vlm_position* position, vlm_heading* heading);

/* Places the participant freely (open rooms only). */
VLM_API vlm_error_code vlm_set_participant_position(vlm_handle handle, int room_id, int participant_id,
                                                    vlm_position position, vlm_heading heading);

/* A control's value (0 on failure). */
VLM_API vlm_error_code vlm_get_participant_state(vlm_handle handle, int room_id, int participant_id, int control,
                                                 int* value);

VLM_API vlm_error_code vlm_set_participant_state(vlm_handle handle, int room_id, int participant_id, int control,
                                                 int value);

VLM_API vlm_error_code vlm_set_all_participants_state(vlm_handle handle, int room_id, int control, int value);

/* The configuration the participant was added with; on failure input rate
 * -1, channels -1 and type 4. */
VLM_API vlm_error_code vlm_get_participant_configuration(vlm_handle handle, int room_id, int participant_id,
                                                         vlm_participant_configuration* configuration);

/* Where the source sits as heard by the listener: azimuth and elevation in
 * whole degrees, distance in the room's unit (all 0 on failure). */
VLM_API vlm_error_code vlm_get_participant_spherical(vlm_handle handle, int room_id, int listener_id, int source_id,
                                                     int* azimuth, int* elevation, int* distance);

/* ------------------------------------------------------------------------ */
/* Audio                                                                     */
/* ------------------------------------------------------------------------ */

/* One input block: input_sampling_rate x output_number_frames /
 * output_sampling_rate frames of the participant's channels (interleaved when
 * the configuration says so and the input has two channels, else planar). */
VLM_API vlm_error_code vlm_input_audio_short(vlm_handle handle, int room_id, int participant_id, const short* samples,
                                             int number_frames);
VLM_API vlm_error_code vlm_input_audio_float(vlm_handle handle, int room_id, int participant_id, const float* samples,
                                             int number_frames);
VLM_API vlm_error_code vlm_input_audio_double(vlm_handle handle, int room_id, int participant_id, const double* samples,
                                              int number_frames);

/* One output block of output_number_frames frames of output_number_channels
 * channels. When no source had audio queued, the buffer is zeroed and the
 * call returns VLM_ERROR_NO_INPUT_AUDIO. */
VLM_API vlm_error_code vlm_output_audio_short(vlm_handle handle, int room_id, int participant_id, short* samples);
VLM_API vlm_error_code vlm_output_audio_float(vlm_handle handle, int room_id, int participant_id, float* samples);
VLM_API vlm_error_code vlm_output_audio_double(vlm_handle handle, int room_id, int participant_id, double* samples);

/* Drops the participant's queued and buffered audio. */
VLM_API vlm_error_code vlm_flush_data(vlm_handle handle, int room_id, int participant_id);

#ifdef __cplusplus
}
#endif

#endif /* VELLAMUND_H */
