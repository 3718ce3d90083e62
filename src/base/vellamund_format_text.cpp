#include "base/vellamund_format_text.h"

#include <cstdio>

bool vellamund_format_text(std::vector<char>& text, const char* format, va_list arguments) {
    // Measured on a copy: the arguments can be walked only once.
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length < 0) {
        return false;
    }
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    return true;
}
