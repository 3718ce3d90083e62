/*
 * Keeps the newest log lines in a fixed byte buffer, appended and read under one mutex.
 * append_line clips a line to capacity - 1 bytes, evicts whole oldest lines when the new one would
 * not fit, then copies it in with a newline. text and size read the kept bytes.
 */
#include "vellamund_plugin_log_text.h"

#include <cstring>

// Capacity is at least 2 bytes, so even a clipped line keeps one byte and its newline.
vellamund_plugin_log_text::vellamund_plugin_log_text(std::size_t capacity) : storage_(capacity < 2 ? 2 : capacity) {}

void vellamund_plugin_log_text::append_line(const char* text) {
    const std::size_t cap = storage_.size();
    std::size_t length = text != nullptr ? std::strlen(text) : 0;
    if (length > cap - 1) length = cap - 1;
    const std::size_t needed = length + 1;

    std::lock_guard<std::mutex> lock(mutex_);
    if (used_ + needed > cap) {
        // Drop the oldest lines: cut after the first newline that frees
        // enough room, so the log always starts at a line's beginning.
        const std::size_t must_free = used_ + needed - cap;
        std::size_t cut = used_;
        const char* begin = storage_.data();
        // With capacity 10 holding abc\ndefg\n (9 bytes), appending xy needs 3, so 2 must go: the
        // first newline searched from index 1 is at 3, cut becomes 4 and defg\n stays. If no
        // newline is found, the whole log is dropped.
        const void* newline = std::memchr(begin + must_free - 1, '\n', used_ - (must_free - 1));
        if (newline != nullptr) cut = static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1;
        std::memmove(storage_.data(), storage_.data() + cut, used_ - cut);
        used_ -= cut;
    }
    std::memcpy(storage_.data() + used_, text != nullptr ? text : "", length);
    storage_[used_ + length] = '\n';
    used_ += needed;
}

std::string vellamund_plugin_log_text::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string(storage_.data(), used_);
}

std::size_t vellamund_plugin_log_text::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}
