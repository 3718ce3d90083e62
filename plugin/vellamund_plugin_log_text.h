// The plug-in's log: the most recent lines, within a fixed number of bytes.
//
// Lines arrive from the message thread and, through the engine's logger, from
// the audio thread; both append under one short lock. The storage is
// allocated once, so appending never allocates: a full log drops its oldest
// whole lines.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class vellamund_plugin_log_text {
public:
    // Enough for several engine starts at VERBOSE.
    static constexpr std::size_t default_capacity = 64 * 1024;

    explicit vellamund_plugin_log_text(std::size_t capacity = default_capacity);

    // Appends text and a newline. A null text counts as empty; a line longer
    // than the whole log keeps only its first capacity - 1 bytes.
    void append_line(const char* text);

    // A copy of the kept lines, oldest first, each ending in a newline.
    std::string text() const;
    std::size_t size() const;
    std::size_t capacity() const { return storage_.size(); }

private:
    mutable std::mutex mutex_;
    std::vector<char> storage_;
    std::size_t used_ = 0;
};
