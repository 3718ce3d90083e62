// libFuzzer target: the websocket configuration reader on arbitrary file
// contents. Only vellamund_exception may leave it, and neither a crash, a
// hang nor a sanitizer report may happen.
#include <cstddef>
#include <cstdint>

#include "base/vellamund_exception.h"
#include "protocol/vellamund_websocket_config_file.h"
#include "vlm_logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vlm_logger::get_logger()->set_enabled(false);
        return true;
    }();
    (void)quiet;
    vlm_websocket_settings settings;
    try {
        vellamund_websocket_config_file::parse(reinterpret_cast<const char*>(data), size, "fuzz.json", settings);
    } catch (const vellamund_exception&) {
    }
    return 0;
}
