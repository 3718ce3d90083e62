// printf-style text of any length, for log lines and exception messages.
#ifndef VELLAMUND_FORMAT_TEXT_H
#define VELLAMUND_FORMAT_TEXT_H

#include <cstdarg>
#include <vector>

// Writes the text of `format` with `arguments` into `text`, zero-terminated,
// and returns true. Returns false, leaving `text` as it was, when the format
// cannot be used. Throws std::bad_alloc when the text does not fit in memory.
// `arguments` is used up; the caller still ends it with va_end.
bool vellamund_format_text(std::vector<char>& text, const char* format, va_list arguments);

#endif  // VELLAMUND_FORMAT_TEXT_H
