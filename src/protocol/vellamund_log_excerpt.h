#pragma once

#include <cstddef>
#include <string>

// Text that comes from outside (a request, a file name from a client, a JSON
// library message quoting a request) goes to the log only as a "%s" argument
// and only this long, so a client cannot flood or forge log lines.
constexpr std::size_t vellamund_log_excerpt_length = 200;

inline std::string vellamund_log_excerpt(const std::string& text) {
    if (text.size() <= vellamund_log_excerpt_length) {
        return text;
    }
    return text.substr(0, vellamund_log_excerpt_length) + "...";
}
