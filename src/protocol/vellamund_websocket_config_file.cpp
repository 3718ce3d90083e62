#include "protocol/vellamund_websocket_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/vellamund_exception.h"
#include "protocol/vellamund_secret_text.h"
#include "vellamund.h"

namespace {

using json = nlohmann::json;

const char* const keys[] = {"port",       "cert_file_name",       "dh_params_file_name",   "key_file_name",
                            "passphrase", "authentification_key", "authentification_value"};

// Overwrites every string of a parsed document (keys are not secret, values
// may be) before the document frees them. `pending` must already have room
// for every value of the document: this runs in a destructor, also while an
// exception unwinds, where an allocation that fails would end the process.
void wipe_strings(json& document, std::vector<json*>& pending) {
    pending.clear();
    pending.push_back(&document);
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

// At most how many values the text can hold: every value but the first
// follows a '[', a ',' or a ':'.
std::size_t value_bound(const std::string& text) {
    std::size_t count = 1;
    for (const char c : text) {
        count += c == '[' || c == ',' || c == ':';
    }
    return count;
}

// Wipes the document's strings when it goes. The walk's stack is reserved
// for as many values as the text can hold before the text is parsed, so the
// walk never allocates.
struct document_wiper {
    document_wiper(json& wiped, const std::string& text) : document(wiped) { pending.reserve(value_bound(text)); }
    ~document_wiper() { wipe_strings(document, pending); }
    document_wiper(const document_wiper&) = delete;
    document_wiper& operator=(const document_wiper&) = delete;

    json& document;
    std::vector<json*> pending;
};

struct buffer_wiper {
    std::string& buffer;
    ~buffer_wiper() { vellamund_secret_text::wipe(buffer); }
};

[[noreturn]] void raise_missing(const char* key) {
    throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                              "The websocket configuration parameter '%s' is either missing or invalid.", key);
}

[[noreturn]] void raise_wrong_type(const char* key, const json::exception& error) {
    // The library's type error names only JSON type names, never the value.
    throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                              "The websocket configuration parameter '%s' has the wrong type: %s", key, error.what());
}

// A number is truncated toward zero and must fit a 32-bit int before it is
// reduced to 16 bits: 8080.9 gives 8080, -1 gives 65535, 70000 gives 4464,
// while 1e10 or 2^40 is refused instead of wrapping to an arbitrary port.
int32_t convert_port(const json& value) {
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

// ---- the two secret members, read before the JSON library sees the text ----
//
// The JSON library copies every string it reads into token buffers that grow
// by reallocation and are freed unwiped. The passphrase and the
// authentication value therefore never reach it: they are decoded here into
// wiped buffers and blanked out (with spaces, so that every byte offset stays
// as it was) in a private copy of the text, which the library then parses.

constexpr std::size_t no_position = static_cast<std::size_t>(-1);

struct string_scan {
    bool complete;       // a valid string up to its closing quote
    std::size_t end;     // past the closing quote
    std::size_t failed;  // where the first invalid character or escape starts
};

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int read_code_unit(const unsigned char* text, std::size_t size, std::size_t at) {
    if (at + 4 > size) return -1;
    int value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hex_value(text[at + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

void append_utf8(std::string* out, unsigned codepoint) {
    if (out == nullptr) return;
    if (codepoint < 0x80) {
        out->push_back(static_cast<char>(codepoint));
    } else if (codepoint < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (codepoint >> 6)));
        out->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    } else if (codepoint < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (codepoint >> 12)));
        out->push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (codepoint >> 18)));
        out->push_back(static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    }
}

// Reads the JSON string whose opening quote is at `at`, with the JSON
// library's rules (escapes, surrogate pairs, well-formed UTF-8, no control
// characters), decoding it into `out` when given.
string_scan scan_string(const unsigned char* text, std::size_t size, std::size_t at, std::string* out) {
    std::size_t i = at + 1;
    for (;;) {
        const std::size_t unit = i;
        const string_scan failure{false, no_position, unit};
        if (i >= size) return failure;
        const unsigned c = text[i];
        if (c == '"') return {true, i + 1, no_position};
        if (c < 0x20) return failure;
        if (c == '\\') {
            if (i + 1 >= size) return failure;
            char simple = 0;
            switch (text[i + 1]) {
                case '"':
                    simple = '"';
                    break;
                case '\\':
                    simple = '\\';
                    break;
                case '/':
                    simple = '/';
                    break;
                case 'b':
                    simple = '\b';
                    break;
                case 'f':
                    simple = '\f';
                    break;
                case 'n':
                    simple = '\n';
                    break;
                case 'r':
                    simple = '\r';
                    break;
                case 't':
                    simple = '\t';
                    break;
                case 'u':
                    break;
                default:
                    return failure;
            }
            if (simple != 0) {
                if (out != nullptr) out->push_back(simple);
                i += 2;
                continue;
            }
            const int first = read_code_unit(text, size, i + 2);
            if (first < 0) return failure;
            i += 6;
            unsigned codepoint = static_cast<unsigned>(first);
            if (first >= 0xD800 && first <= 0xDBFF) {
                if (i + 1 >= size || text[i] != '\\' || text[i + 1] != 'u') return failure;
                const int second = read_code_unit(text, size, i + 2);
                if (second < 0xDC00 || second > 0xDFFF) return failure;
                codepoint = 0x10000 + ((static_cast<unsigned>(first) - 0xD800) << 10) +
                            (static_cast<unsigned>(second) - 0xDC00);
                i += 6;
            } else if (first >= 0xDC00 && first <= 0xDFFF) {
                return failure;
            }
            append_utf8(out, codepoint);
            continue;
        }
        if (c < 0x80) {
            if (out != nullptr) out->push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Well-formed UTF-8 only: the second byte's range depends on the first.
        std::size_t length = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c == 0xE0) {
            length = 3;
            low = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            length = 3;
        } else if (c == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (c == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            length = 4;
        } else if (c == 0xF4) {
            length = 4;
            high = 0x8F;
        } else {
            return failure;
        }
        if (i + length > size || text[i + 1] < low || text[i + 1] > high) return failure;
        for (std::size_t k = 2; k < length; ++k) {
            if (text[i + k] < 0x80 || text[i + k] > 0xBF) return failure;
        }
        if (out != nullptr) out->append(reinterpret_cast<const char*>(text + i), length);
        i += length;
    }
}

std::size_t skip_whitespace(const unsigned char* text, std::size_t size, std::size_t i) {
    while (i < size && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// Passes over one value of any kind without checking it (the JSON library
// does that); stops at the comma or bracket that ends it, or at a string it
// would refuse.
std::size_t skip_value(const unsigned char* text, std::size_t size, std::size_t i) {
    int depth = 0;
    while (i < size) {
        const unsigned char c = text[i];
        if (c == '"') {
            const string_scan scanned = scan_string(text, size, i, nullptr);
            if (!scanned.complete) return no_position;
            i = scanned.end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
        ++i;
    }
    return i;
}

struct secret_members {
    std::string values[2];  // passphrase, authentification_value
    bool found[2] = {false, false};
    ~secret_members() {
        for (std::string& value : values) {
            vellamund_secret_text::wipe(value);
        }
    }
};

// Takes the top-level string members "passphrase" and
// "authentification_value" out of `text`. As in the JSON library, the last
// of repeated keys counts. A string the library would refuse is blanked only
// up to its first invalid character, so the library fails at the same byte.
void take_secret_members(std::string& text, secret_members& secrets) {
    auto* data = reinterpret_cast<unsigned char*>(&text[0]);
    const std::size_t size = text.size();
    std::size_t i = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) i = 3;
    i = skip_whitespace(data, size, i);
    if (i >= size || data[i] != '{') return;
    i = skip_whitespace(data, size, i + 1);
    while (i < size && data[i] == '"') {
        std::string key;
        const string_scan key_scan = scan_string(data, size, i, &key);
        if (!key_scan.complete) return;
        i = skip_whitespace(data, size, key_scan.end);
        if (i >= size || data[i] != ':') return;
        i = skip_whitespace(data, size, i + 1);
        const int which = key == keys[4] ? 0 : key == keys[6] ? 1 : -1;
        if (which >= 0 && i < size && data[i] == '"') {
            std::string decoded;
            // Never reallocated, and never short enough to live inside the
            // string object, so moving it on leaves no copy behind.
            decoded.reserve(size - i + 16);
            const string_scan value_scan = scan_string(data, size, i, &decoded);
            const std::size_t blank_end = value_scan.complete ? value_scan.end - 1 : value_scan.failed;
            std::memset(data + i + 1, ' ', blank_end - (i + 1));
            if (!value_scan.complete) {
                vellamund_secret_text::wipe(decoded);
                return;
            }
            vellamund_secret_text::wipe(secrets.values[which]);
            secrets.values[which].swap(decoded);
            secrets.found[which] = true;
            i = value_scan.end;
        } else {
            if (which >= 0) {
                // The member that counts is not a string: the library's type
                // error reports it.
                vellamund_secret_text::wipe(secrets.values[which]);
                secrets.found[which] = false;
            }
            i = skip_value(data, size, i);
            if (i == no_position) return;
        }
        i = skip_whitespace(data, size, i);
        if (i >= size || data[i] != ',') return;
        i = skip_whitespace(data, size, i + 1);
    }
}

std::string take_text(json& value) {
    if (!value.is_string()) {
        // Raises the library's "type must be string, but is ..." error.
        return value.get<std::string>();
    }
    return std::move(value.get_ref<std::string&>());
}

// A secret member's text comes from `secrets`; the document holds only blanks.
std::string take_secret(json& value, secret_members& secrets, int which) {
    if (value.is_string() && secrets.found[which]) {
        secrets.found[which] = false;
        return std::move(secrets.values[which]);
    }
    return take_text(value);
}

void store(vlm_websocket_settings& settings, int index, json& value, secret_members& secrets) {
    switch (index) {
        case 0:
            settings.set_port(convert_port(value));
            break;
        case 1:
            settings.set_cert_file_name(take_text(value));
            break;
        case 2:
            settings.set_dh_params_file_name(take_text(value));
            break;
        case 3:
            settings.set_key_file_name(take_text(value));
            break;
        case 4:
            settings.set_passphrase(take_secret(value, secrets, 0));
            break;
        case 5:
            settings.set_authentification_key(take_text(value));
            break;
        default:
            settings.set_authentification_value(take_secret(value, secrets, 1));
            break;
    }
}

}  // namespace

namespace vellamund_websocket_config_file {

void parse(const char* data, std::size_t size, const char* origin, vlm_websocket_settings& settings) {
    std::string text;
    buffer_wiper text_wiper{text};
    // Reserved once so the copy never moves (a moved buffer would leave an
    // unwiped copy behind).
    text.reserve(size + 1);
    text.assign(data != nullptr ? data : "", data != nullptr ? size : 0);
    secret_members secrets;
    take_secret_members(text, secrets);

    json document;
    document_wiper wiper{document, text};
    try {
        document = json::parse(text.data(), text.data() + text.size(), nullptr, true, false);
    } catch (const json::parse_error& error) {
        // The library's message quotes the last token it read, which may be
        // a piece of the passphrase: report only the kind and the offset.
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                                  "The websocket configuration file %s is not valid JSON "
                                  "(parse error %d at byte %zu).",
                                  origin, error.id, error.byte);
    } catch (const json::exception& error) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                                  "The websocket configuration file %s could not be read (JSON error %d).", origin,
                                  error.id);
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
            store(settings, index, *member, secrets);
        } catch (const json::exception& error) {
            raise_wrong_type(key, error);
        }
    }
}

void read(const char* path, vlm_websocket_settings& settings) {
    if (path == nullptr) {
        throw vellamund_exception(
            VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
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
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_FILE_NOT_FOUND,
            "%s does not exist. Please check if the path to your websocket configuration file is correct.", path);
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
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_FILE_NOT_FOUND,
            "%s does not exist. Please check if the path to your websocket configuration file is correct.", path);
    }
    if (too_large) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                                  "The websocket configuration file %s is larger than %zu bytes.", path, max_file_size);
    }
    parse(contents.data(), contents.size(), path, settings);
}

}  // namespace vellamund_websocket_config_file
