#include "protocol/vellamund_secret_text.h"

#include <string.h>

#include <utility>

void vellamund_secret_text::wipe(std::string& text) {
    // The buffer holds capacity() characters plus the terminator.
    if (text.capacity() > 0) {
        explicit_bzero(text.data(), text.capacity());
    }
    text.clear();
}

vellamund_secret_text::vellamund_secret_text(std::string value) { assign(std::move(value)); }

vellamund_secret_text::vellamund_secret_text(const vellamund_secret_text& other) : value_(other.value_) {}

vellamund_secret_text& vellamund_secret_text::operator=(const vellamund_secret_text& other) {
    if (this != &other) {
        wipe(value_);
        value_ = other.value_;
    }
    return *this;
}

vellamund_secret_text::~vellamund_secret_text() { wipe(value_); }

void vellamund_secret_text::assign(std::string&& value) {
    wipe(value_);
    // Swap instead of move-assign so the old (wiped) buffer goes to the
    // argument and nothing is freed unwiped.
    value_.swap(value);
    wipe(value);
}
