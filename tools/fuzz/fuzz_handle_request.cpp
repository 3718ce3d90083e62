// libFuzzer target: the command dispatcher on arbitrary request texts against
// a live engine (two rooms, two participants). handle_request must return a
// reply that is valid JSON for every input and throw nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/vlm_websocket_server.h"
#include "vlm_logger.h"

namespace {

// Builds the server once per process: writes a configuration file to a unique temporary path,
// starts an engine and fills it with rooms and participants before handing it over.
vlm_websocket_server* make_server() {
    vlm_logger::get_logger()->set_enabled(false);
    char path[] = "/tmp/vlm_fuzz_websocket_XXXXXX";
    const int descriptor = mkstemp(path);
    const char text[] =
        "{\"port\":1,\"cert_file_name\":\"\",\"dh_params_file_name\":\"\",\"key_file_name\":\"\","
        "\"passphrase\":\"\",\"authentification_key\":\"\",\"authentification_value\":\"\"}";
    // Setup failures abort instead of fuzzing a half-built server; a short write counts as
    // failure.
    if (descriptor < 0 || write(descriptor, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) {
        std::abort();
    }
    close(descriptor);
    vlm_library_configuration configuration{48000, 480, 2, false, 1};
    vlm_error_code code = VLM_ERROR_NONE;
    vlm_handle handle = vlm_initialize_library(nullptr, nullptr, configuration, &code);
    if (handle == nullptr) {
        std::abort();
    }
    vlm_create_room(handle, 0);
    vlm_create_room(handle, 1);
    vlm_participant_configuration participant{48000, 1, static_cast<vlm_participant_type>(1)};
    vlm_add_participant(handle, 0, 1, "one", participant);
    vlm_add_participant(handle, 0, 2, "two", participant);
    auto* server = new vlm_websocket_server(path);
    // The temporary file is removed as soon as the server is constructed from it.
    unlink(path);
    server->set_library(handle);
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static runs make_server only on the first input, so engine state carried over from
    // earlier inputs is shared by later ones.
    static vlm_websocket_server* server = make_server();
    bool broadcast = false;
    const std::string reply =
        server->handle_request(std::string(reinterpret_cast<const char*>(data), size), &broadcast);
    // accept() checks validity without throwing; aborting makes libFuzzer keep the offending
    // input.
    if (!nlohmann::json::accept(reply)) {
        std::fprintf(stderr, "reply is not JSON: %s\n", reply.c_str());
        std::abort();
    }
    return 0;
}
