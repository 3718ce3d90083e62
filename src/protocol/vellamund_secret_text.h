#pragma once

#include <string>

// A text that must never reach a log, a reply or a message: a key passphrase
// or an authentication value. The holder offers no stream or format operator,
// and it overwrites every byte it ever held when the value is replaced and when
// the holder is destroyed, so a freed heap block or a dead stack frame does not
// keep the secret around.
class vellamund_secret_text {
public:
    vellamund_secret_text() = default;
    explicit vellamund_secret_text(std::string value);
    vellamund_secret_text(const vellamund_secret_text& other);
    vellamund_secret_text& operator=(const vellamund_secret_text& other);
    ~vellamund_secret_text();

    // Takes the text over and wipes whatever the argument still holds
    // afterwards (a short text is copied, not moved, by std::string).
    void assign(std::string&& value);

    const std::string& reveal() const { return value_; }
    bool empty() const { return value_.empty(); }

    // Overwrites the whole buffer of a string, used capacity included, in a
    // way the compiler may not drop as a dead store.
    static void wipe(std::string& text);

private:
    std::string value_;
};
