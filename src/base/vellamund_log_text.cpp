#include "base/vellamund_log_text.h"

#include <cstring>

namespace {

void put_byte_escape(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// Length of the well-formed UTF-8 character at p (at most `left` bytes), or
// 0 when the bytes there are not one.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
    const unsigned char lead = p[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (length > left || p[1] < low || p[1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    }
    return length;
}

// C1 controls (U+0080 to U+009F) and the line and paragraph separators
// (U+2028, U+2029) end lines or steer terminals like the C0 controls.
bool is_line_breaking(const unsigned char* p, std::size_t length) {
    if (length == 2) return p[0] == 0xC2 && p[1] <= 0x9F;
    return length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace

std::string vellamund_log_text(const char* text, std::size_t length) {
    if (text == nullptr) return "(null)";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::string out;
    out.reserve(length < vellamund_log_text_limit ? length : vellamund_log_text_limit);
    std::size_t k = 0;
    while (k < length) {
        const unsigned char byte = bytes[k];
        if (byte >= 0x20 && byte < 0x7F) {
            if (k + 1 > vellamund_log_text_limit) break;
            if (byte == '\\') out += '\\';
            out += static_cast<char>(byte);
            ++k;
            continue;
        }
        const std::size_t character = byte >= 0x80 ? utf8_length(bytes + k, length - k) : 0;
        const std::size_t taken = character > 0 ? character : 1;
        if (k + taken > vellamund_log_text_limit) break;
        if (character > 0 && !is_line_breaking(bytes + k, character)) {
            out.append(text + k, character);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            for (std::size_t b = 0; b < taken; ++b) put_byte_escape(out, bytes[k + b]);
        }
        k += taken;
    }
    if (k < length) out += "...";
    return out;
}

std::string vellamund_log_text(const char* text) {
    return vellamund_log_text(text, text != nullptr ? std::strlen(text) : 0);
}
