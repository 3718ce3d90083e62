#pragma once

#include <string>

#include "protocol/vlm_websocket_settings.h"
#include "vellamund.h"

// Receives every event message the server hands to its transport; tests use
// it to see the exact text. The text is only valid during the call.
using vlm_websocket_event_sink = void (*)(void* context, const std::string& message);

// The JSON control layer: the websocket configuration, the event messages,
// the command dispatcher and the demo participants' file check. It reaches
// the engine only through the public C interface with the handle of the
// library that owns it. This platform has no transport: nothing delivers
// requests, and the library does not register the server for its events.
//
// The ten event operations carry the names and order of the callbacks of
// vlm_event_manager_t; the base record's own callback pointers stay null.
class vlm_websocket_server final : public vlm_event_manager_t {
public:
    // Reads the configuration file; throws vellamund_exception (-9990 for a
    // null path, -9980 for a file that cannot be opened, -9979 for a missing,
    // ill-typed or out-of-range key or text that is not one JSON value).
    explicit vlm_websocket_server(const char* configuration_path);
    ~vlm_websocket_server();
    vlm_websocket_server(const vlm_websocket_server&) = delete;
    vlm_websocket_server& operator=(const vlm_websocket_server&) = delete;

    void set_library(vlm_handle handle) { library_handle = handle; }
    vlm_handle get_library() const { return library_handle; }
    const vlm_websocket_settings& get_settings() const { return settings; }

    // Events: each builds one compact JSON message and passes it to send_event.
    // None of them throws; a message that cannot be built is logged and dropped.
    virtual void create_room(int room_id);
    virtual void destroy_room(int room_id);
    virtual void add_participant(int room_id, int participant_id, const char* name,
                                 vlm_participant_configuration configuration);
    virtual void remove_participant(int room_id, int participant_id);
    virtual void move_participant(int room_id, int participant_id, vlm_seat seat);
    virtual void set_participant_position(int room_id, int participant_id, vlm_position position, vlm_heading heading);
    virtual void set_participant_state(int room_id, int participant_id, int control, int value);
    virtual void set_all_participants_state(int room_id, int control, int value);
    virtual void set_room_layout(int room_id, int layout_id);
    virtual void set_name(int room_id, int participant_id, const char* name);
    void custom_event(int room_id, const char* message);

    // One request text in, one reply text out; never throws. `broadcast`
    // (may be null) is set to true when the request changed shared state or
    // was a custom event, and is never cleared.
    std::string handle_request(std::string request, bool* broadcast);

    // Checks that a WAV file's header matches a participant's sample rate and
    // channel count. Nothing is played on this platform.
    vlm_error_code play_audio_file(int room_id, int participant_id, std::string path);

    // Transport operations; this platform has no transport.
    void stop() {}
    void send_event(std::string message);
    void start_listening() {}
    void close_connections() {}
    void send_to_connection(int connection_id, int room_id, std::string message);

    void set_event_sink(vlm_websocket_event_sink sink, void* context) {
        event_sink = sink;
        event_sink_context = context;
    }

private:
    // The participant's current seat and its sixteen control values, as the
    // engine reports them; failed queries leave zeros.
    void query_participant(int room_id, int participant_id, vlm_seat& seat, int (&values)[16]) const;

    vlm_handle library_handle = nullptr;
    vlm_websocket_settings settings;
    vlm_websocket_event_sink event_sink = nullptr;
    void* event_sink_context = nullptr;
};
