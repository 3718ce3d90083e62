#include "protocol/vellamund_websocket_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vellamund_exception.h"
#include "vellamund.h"

namespace {

using json = nlohmann::json;

const char* const keys[] = {"port", "cert_file_name", "dh_params_file_name", "key_file_name",
                            "passphrase", "authentification_key", "authentification_value"};

// Overwrites every string of a parsed document (keys are not secret, values
// may be) before the document frees them.
void wipe_strings(json& document)
{
    std::vector<json*> pending{&document};
    while (!pending.empty()) {
        json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            vellamund_secret_text::wipe(value->get_ref<std::string&>());
        } else if (value->is_structured()) {
            for (auto& child : *value) {
                pending.push_back(&child);
            }
        }
    }
}

struct document_wiper {
    json& document;
    ~document_wiper() { wipe_strings(document); }
};

struct buffer_wiper {
    std::string& buffer;
    ~buffer_wiper() { vellamund_secret_text::wipe(buffer); }
};

[[noreturn]] void raise_missing(const char* key)
{
    throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                              "The websocket configuration parameter '%s' is either missing or invalid.", key);
}

[[noreturn]] void raise_wrong_type(const char* key, const json::exception& error)
{
    // The library's type error names only JSON type names, never the value.
    throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                              "The websocket configuration parameter '%s' has the wrong type: %s", key,
                              error.what());
}

// A number is truncated toward zero and must fit a 32-bit int before it is
// reduced to 16 bits: 8080.9 gives 8080, -1 gives 65535, 70000 gives 4464,
// while 1e10 or 2^40 is refused instead of wrapping to an arbitrary port.
int32_t convert_port(const json& value)
{
    constexpr int64_t low = std::numeric_limits<int32_t>::min();
    constexpr int64_t high = std::numeric_limits<int32_t>::max();
    bool in_range = false;
    int64_t number = 0;
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
        number = value.get<int64_t>();
        in_range = number >= low && number <= high;
        break;
    case json::value_t::number_unsigned:
        in_range = value.get<uint64_t>() <= static_cast<uint64_t>(high);
        number = in_range ? static_cast<int64_t>(value.get<uint64_t>()) : 0;
        break;
    case json::value_t::number_float: {
        const double truncated = std::trunc(value.get<double>());
        in_range = truncated >= static_cast<double>(low) && truncated <= static_cast<double>(high);
        number = in_range ? static_cast<int64_t>(truncated) : 0;
        break;
    }
    default:
        // Raises the library's "type must be number, but is ..." error.
        return value.get<int32_t>();
    }
    if (!in_range) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                                  "The websocket configuration parameter 'port' is out of range.");
    }
    return static_cast<int32_t>(number);
}

std::string take_text(json& value)
{
    if (!value.is_string()) {
        // Raises the library's "type must be string, but is ..." error.
        return value.get<std::string>();
    }
    return std::move(value.get_ref<std::string&>());
}

void store(vlm_websocket_settings& settings, int index, json& value)
{
    switch (index) {
    case 0: settings.set_port(convert_port(value)); break;
    case 1: settings.set_cert_file_name(take_text(value)); break;
    case 2: settings.set_dh_params_file_name(take_text(value)); break;
    case 3: settings.set_key_file_name(take_text(value)); break;
    case 4: settings.set_passphrase(take_text(value)); break;
    case 5: settings.set_authentification_key(take_text(value)); break;
    default: settings.set_authentification_value(take_text(value)); break;
    }
}

}  // namespace

namespace vellamund_websocket_config_file {

void parse(const char* data, std::size_t size, const char* origin, vlm_websocket_settings& settings)
{
    json document;
    document_wiper wiper{document};
    try {
        document = json::parse(data, data + size, nullptr, true, false);
    } catch (const json::parse_error& error) {
        // The library's message quotes the last token it read, which may be
        // a piece of the passphrase: report only the kind and the offset.
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                                  "The websocket configuration file %s is not valid JSON "
                                  "(parse error %d at byte %zu).",
                                  origin, error.id, error.byte);
    } catch (const json::exception& error) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                                  "The websocket configuration file %s could not be read (JSON error %d).",
                                  origin, error.id);
    }

    // Each key is checked and stored before the next is looked at, so the
    // first missing or ill-typed key of the order is the one reported.
    for (int index = 0; index < 7; ++index) {
        const char* key = keys[index];
        if (!document.is_object()) {
            raise_missing(keys[0]);
        }
        auto member = document.find(key);
        if (member == document.end()) {
            raise_missing(key);
        }
        try {
            store(settings, index, *member);
        } catch (const json::exception& error) {
            raise_wrong_type(key, error);
        }
    }
}

void read(const char* path, vlm_websocket_settings& settings)
{
    if (path == nullptr) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                                  "You disabled the websocket server by using NULL for the websocket config file path.");
    }
    // Non-blocking open so that a FIFO cannot stall the start-up; only
    // regular files are read.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_FILE_NOT_FOUND,
                                  "%s does not exist. Please check if the path to your websocket configuration file is correct.",
                                  path);
    }

    std::string contents;
    buffer_wiper wiper{contents};
    bool too_large = false;
    bool failed = false;
    try {
        // Reserve once so the buffer never moves (a moved buffer would leave
        // an unwiped copy behind).
        contents.reserve(max_file_size + 1);
        char chunk[4096];
        for (;;) {
            const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                failed = true;
                break;
            }
            if (count == 0) {
                break;
            }
            if (contents.size() + static_cast<std::size_t>(count) > max_file_size) {
                too_large = true;
                break;
            }
            contents.append(chunk, static_cast<std::size_t>(count));
        }
        explicit_bzero(chunk, sizeof chunk);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    ::close(descriptor);

    if (failed) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_FILE_NOT_FOUND,
                                  "%s does not exist. Please check if the path to your websocket configuration file is correct.",
                                  path);
    }
    if (too_large) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                                  "The websocket configuration file %s is larger than %zu bytes.", path,
                                  max_file_size);
    }
    parse(contents.data(), contents.size(), path, settings);
}

}  // namespace vellamund_websocket_config_file
