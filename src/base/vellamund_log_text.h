// Caller-given text (a participant's name, a control name, a document key)
// as it may appear inside one log line.
#ifndef VELLAMUND_LOG_TEXT_H
#define VELLAMUND_LOG_TEXT_H

#include <cstddef>
#include <string>

// Longest stretch of the text a log line quotes, in bytes.
constexpr std::size_t vellamund_log_text_limit = 200;

// The text with everything that could end the line or steer a terminal
// written out as an escape: control characters (C0, DEL and C1), the line
// and paragraph separators, and bytes that are not UTF-8 become \xNN (\n,
// \r and \t by their letters), a backslash becomes \\. Only the first
// vellamund_log_text_limit bytes of the text are quoted (never half a
// character), followed by "..." when it is longer. A null text gives "(null)".
std::string vellamund_log_text(const char* text, std::size_t length);
std::string vellamund_log_text(const char* text);
inline std::string vellamund_log_text(const std::string& text) { return vellamund_log_text(text.data(), text.size()); }

#endif  // VELLAMUND_LOG_TEXT_H
