/*
 * Builds the engine's exception from a result code and a printf-style message, writing the message
 * to the process logger once, at the given level, as the exception is built. Copies and
 * assignments take the stored text and code without logging again.
 */
#include "base/vellamund_exception.h"

#include <cstdarg>

#include "base/vellamund_format_text.h"

vellamund_exception::vellamund_exception(vlm_log_level level, int code, const char* format, ...)
    : std::exception(), code_(code) {
    if (format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        vellamund_format_text(message_, format, arguments);
        va_end(arguments);
    }
    // A null or unusable format leaves the message empty; the added zero keeps what() and the log
    // call on a valid C string.
    if (message_.empty()) {
        message_.push_back('\0');
    }
    // The text goes in as an argument so that a '%' in it is printed as is.
    vlm_logger::get_logger()->log(level, "%s", message_.data());
}

vellamund_exception::vellamund_exception(const vellamund_exception& other)
    : std::exception(other), code_(other.code_), message_(other.message_) {}

vellamund_exception& vellamund_exception::operator=(const vellamund_exception& other) {
    std::exception::operator=(other);
    code_ = other.code_;
    message_ = other.message_;
    return *this;
}

vellamund_exception::~vellamund_exception() = default;

const char* vellamund_exception::what() const noexcept { return message_.data(); }

int vellamund_exception::get_code() const noexcept { return code_; }
