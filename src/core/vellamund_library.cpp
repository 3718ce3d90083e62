/*
 * Builds and tears down the engine's library object. The constructor first rejects a bad
 * configuration, then loads room layouts (strict mode throws on a bad file; lenient mode falls
 * back to built-in layouts). It then opens the control layer through the installed factory,
 * initialises the signal kit once per process, and derives and precomputes the DSP spectra. Rooms
 * are raw pointers in rooms_ owned by the library, deleted by delete_rooms in both the
 * failed-constructor path and the destructor. Lookups throw vellamund_exception, which the C frame
 * turns into result codes.
 */
#include "core/vellamund_library.h"

#include "core/vellamund_room.h"
#include "base/vellamund_exception.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "vlm_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace {

// Logged at ERROR in strict mode and at WARNING in lenient mode whenever no control layer was
// created.
const char* const websocket_calls_unavailable =
    "The library will work properly except vlm_enable_websockets and "
    "vlm_send_custom_websocket_event";

// The signal-processing kit is set up once per process, whichever library
// object starts first.
void initialize_signal_kit_once() {
    // Function-local statics are shared by every library object in the process; the mutex makes
    // concurrent constructors run dsp_initialize exactly once.
    static std::mutex kit_mutex;
    static bool kit_ready = false;
    std::lock_guard<std::mutex> lock(kit_mutex);
    if (!kit_ready) {
        dsp_initialize();
        kit_ready = true;
    }
}

}  // namespace

vellamund_library::vellamund_library(const char* room_layout_path, const char* websocket_config_path,
                                     const vlm_library_configuration& configuration, vellamund_start_up mode) {
    // Every slot of callback_threads starts as a default std::thread::id, which matches no running
    // thread.
    for (auto& thread : callback_threads) thread.store(std::thread::id());
    // Runs before anything is allocated, so a bad configuration throws with nothing to undo.
    vellamund_check_library_configuration(configuration);
    rooms_.reserve(200);
    try {
        // In strict mode a NULL layout path quietly uses the fallback, while a path that cannot be
        // read or parsed throws out of the constructor.
        if (mode == vellamund_start_up::strict) {
            if (room_layout_path != nullptr) {
                read_room_layout_file(room_layout_path, mode);
            } else {
                room_layout_document = vellamund_fallback_room_layout_document();
                load_room_layouts();
            }
        } else {
            try {
                // In lenient mode a NULL path is raised as a warning only so that the same catch
                // below handles it like an unreadable file.
                if (room_layout_path == nullptr) {
                    throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                                              "You disabled custom room layouts by using NULL "
                                              "for the room layout file path.");
                }
                read_room_layout_file(room_layout_path, mode);
            } catch (const vellamund_exception&) {
                // Already logged at its own level; go on with the fallback.
                use_fallback_room_layouts();
            }
        }
        // Layouts are loaded before this, so a control layer opened with this object finds them in
        // place.
        start_websocket_server(websocket_config_path, mode);
        initialize_signal_kit_once();
        // dsp_settings must be derived before prepare_spectra, which transforms tables sized from
        // it.
        dsp_settings = vellamund_dsp_settings::from_configuration(configuration);
        prepare_spectra();
    } catch (...) {
        // The destructor does not run for a failed construction.
        websocket_server.reset();
        // The failure path frees spectra and deletes rooms even when the throw came before they
        // were made.
        free_spectra();
        delete_rooms();
        throw;
    }
}

vellamund_library::~vellamund_library() {
    // Rooms are deleted first, while the layouts and the control layer still exist; the control
    // layer is stopped before it is destroyed.
    delete_rooms();
    room_layouts.clear();
    default_room_layout = nullptr;
    if (websocket_server != nullptr) {
        websocket_server->stop();
        websocket_server.reset();
    }
    event_managers.clear();
    free_spectra();
}

void vellamund_library::delete_rooms() {
    // Each room's destructor removes its participants.
    for (auto& room : rooms_) {
        delete room.second;
    }
    rooms_.clear();
}

void vellamund_library::prepare_spectra() {
    // Every transform of the impulse-response and loudspeaker filter tables
    // happens here, once.
    dsp_settings.prepare_hrtf_spectra();
    dsp_settings.prepare_speaker_filter_spectra();
}

void vellamund_library::free_spectra() {
    dsp_settings.free_hrtf_spectra();
    dsp_settings.free_speaker_filter_spectra();
}

namespace {

// Reads a whole room-layout file. Only regular files are read: the
// non-blocking open keeps a FIFO from stalling the start-up, and a directory
// or device is treated like a missing file. Returns false when the file
// cannot be used that way; a file above the size limit is refused at once.
bool read_whole_file(const char* path, std::string& contents) {
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return false;
    struct descriptor_closer {
        int descriptor;
        ~descriptor_closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const auto refuse_size = [path] {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_ROOM_CONFIGURATION,
                                  "The Room Configuration file %s is larger than %zu bytes.", path,
                                  vellamund_room_layout_max_file_size);
    };
    // A file already too large on disk is refused before any byte is read.
    if (static_cast<std::uintmax_t>(status.st_size) > vellamund_room_layout_max_file_size) refuse_size();
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        // The file may have grown since it was looked at.
        if (contents.size() + static_cast<std::size_t>(count) > vellamund_room_layout_max_file_size) {
            refuse_size();
        }
        contents.append(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace

void vellamund_library::read_room_layout_file(const char* path, vellamund_start_up mode) {
    std::string contents;
    // Strict mode reports VLM_ERROR_FILE_NOT_FOUND at ERROR; lenient mode throws at WARNING so the
    // constructor's catch falls back to the built-in layouts.
    if (!read_whole_file(path, contents)) {
        if (mode == vellamund_start_up::strict) {
            throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_FILE_NOT_FOUND,
                                      "%s does not exist. Please check if the path to your room "
                                      "configuration file is correct.",
                                      path);
        }
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                                  "%s does not exist. Please check the path to your room "
                                  "configuration file is correct",
                                  path);
    }
    // The parse throws for a bad document, and then room_layout_document is left unchanged.
    room_layout_document = vellamund_parse_room_layout_document(contents.data(), contents.size(), path);
    load_room_layouts();
}

void vellamund_library::use_fallback_room_layouts() {
    room_layout_document = vellamund_fallback_room_layout_document();
    load_room_layouts();
    vlm_logger::get_logger()->log(VLM_LOG_WARNING,
                                  "The library will still function but it will use the fallback room layout");
}

void vellamund_library::load_room_layouts() {
    // Replaces the layouts, the default layout and the JSON text together from the current
    // document.
    vellamund_room_layout_list list = vellamund_read_room_layouts(room_layout_document);
    room_layouts = std::move(list.layouts);
    default_room_layout = list.default_layout;
    room_layout_text = std::move(list.text);
}

void vellamund_library::start_websocket_server(const char* path, vellamund_start_up mode) {
    // Strict mode calls the factory only for a non-null path and lets any exception from it
    // propagate out of the constructor.
    if (mode == vellamund_start_up::strict) {
        if (path != nullptr) {
            websocket_server = create_websocket_server(path);
        }
        if (websocket_server == nullptr) {
            vlm_logger::get_logger()->log(VLM_LOG_ERROR, "%s.", websocket_calls_unavailable);
        }
        return;
    }
    // In lenient mode a NULL path or a factory error is caught, so start-up continues with
    // websocket_server null.
    try {
        websocket_server = create_websocket_server(path);
    } catch (const vellamund_exception&) {
        // Logged at its own level; the library goes on without a server.
    }
    if (websocket_server == nullptr) {
        vlm_logger::get_logger()->log(VLM_LOG_WARNING, "%s", websocket_calls_unavailable);
    }
}

std::unique_ptr<vellamund_control_layer> vellamund_library::create_websocket_server(const char* path) {
    if (path == nullptr) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                                  "You disabled the websocket server by using NULL for the "
                                  "websocket config file path.");
    }
    const vellamund_control_layer_factory open = vellamund_get_control_layer_factory();
    // With no factory installed the library runs without a control layer, and the caller logs that
    // the websocket calls are unavailable.
    if (open == nullptr) {
        // An engine built without a control layer.
        return nullptr;
    }
    return open(path, this);
}

// Returns a copy of the configuration exactly as the caller passed it.
vlm_library_configuration vellamund_library::get_library_configuration() const { return dsp_settings.configuration; }

// room_layout_text is assigned only in load_room_layouts during construction, so this pointer
// stays valid for the life of the object.
const char* vellamund_library::get_json_all_room_layouts() const { return room_layout_text.c_str(); }

vlm_error_code vellamund_library::add_event_manager(const vlm_event_manager_t* event_manager) {
    if (event_manager == nullptr) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL, "The event manager provided was NULL");
    }
    event_managers.push_back(event_manager);
    return VLM_ERROR_NONE;
}

// Whatever enable says, this logs a warning and returns VLM_ERROR_INVALID_CONTROL.
vlm_error_code vellamund_library::enable_websockets(bool) {
    vlm_logger::get_logger()->log(VLM_LOG_WARNING,
                                  "Websocket server is not available for the client side, "
                                  "windows, or mac versions of the library");
    return VLM_ERROR_INVALID_CONTROL;
}

vlm_error_code vellamund_library::send_custom_websocket_event(int, const char*) { return enable_websockets(true); }

// An unknown room id throws at WARNING with VLM_ERROR_INVALID_ROOM_ID instead of returning null.
vellamund_room* vellamund_library::find_room(int room_id) const {
    const auto room = rooms_.find(room_id);
    if (room == rooms_.end()) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_ROOM_ID, "Room %d does not exist.", room_id);
    }
    return room->second;
}

vellamund_room_layout* vellamund_library::find_room_layout(int layout_id) const {
    // Linear search in list order; if two layouts share an id, the first one wins.
    for (const auto& layout : room_layouts) {
        if (layout->get_id() == layout_id) {
            return layout.get();
        }
    }
    throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE, "Room layout id %d does not exist.", layout_id);
}

// The non-throwing counterpart of find_room, for callers that only need to test whether a room
// exists.
bool vellamund_library::has_room(int room_id) const { return rooms_.find(room_id) != rooms_.end(); }
