/*
 * Tests vellamund_log_text, which quotes caller text for a log line. Well-formed UTF-8 passes
 * through unchanged, while control bytes, backslashes and bytes that are not valid UTF-8 are
 * escaped, so the result always stays on one line. A null pointer becomes "(null)", and text
 * longer than vellamund_log_text_limit bytes is cut on a character boundary and marked with "...".
 */
#include "base/vellamund_log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogText, QuotesCallerTextOnOneHarmlessLine) {
    struct text_case {
        const char* what;
        std::string text;
        std::string quoted;
    };
    // Backslashes are doubled, so an escaped newline in the output cannot be confused with a
    // literal backslash-n typed by the caller.
    const text_case cases[] = {
        {"plain", "Ana Lima", "Ana Lima"},
        {"UTF-8 letters pass", "J\xC3\xBCrgen \xE6\x9D\x8E \xF0\x9F\x8E\xA4",
         "J\xC3\xBCrgen \xE6\x9D\x8E \xF0\x9F\x8E\xA4"},
        {"a forged line", "x\n[Vellamund] [ERROR]: fake", "x\\n[Vellamund] [ERROR]: fake"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"terminal escape", "\x1B[2J\x7F", "\\x1B[2J\\x7F"},
        {"a NUL inside", std::string("VLM\0junk", 8), "VLM\\x00junk"},
        {"backslash", "a\\nb", "a\\\\nb"},
        {"C1 control and line separator",
         "a\xC2\x85"
         "b\xE2\x80\xA8",
         "a\\xC2\\x85b\\xE2\\x80\\xA8"},
        {"bytes that are not UTF-8", "\xFF\xC3(\xED\xA0\x80\xE0\x80\xAF", "\\xFF\\xC3(\\xED\\xA0\\x80\\xE0\\x80\\xAF"},
        {"cut short sequence at the end", "ab\xE6\x9D", "ab\\xE6\\x9D"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vellamund_log_text(c.text), c.quoted);
    }
    EXPECT_EQ(vellamund_log_text(nullptr), "(null)");
}

TEST(LogText, LongTextIsCappedOnACharacterBoundary) {
    const std::string huge(1 << 20, 'n');
    const std::string quoted = vellamund_log_text(huge);
    // A one-mebibyte input keeps exactly the limit in bytes, then the marker.
    EXPECT_EQ(quoted, std::string(vellamund_log_text_limit, 'n') + "...");
    // A two-byte letter that would straddle the limit is left out whole.
    const std::string letters = std::string(vellamund_log_text_limit - 1, 'a') + "\xC3\xBC" + "tail";
    // limit - 1 bytes plus a two-byte sequence would exceed the limit, so the whole sequence and
    // everything after it are dropped.
    EXPECT_EQ(vellamund_log_text(letters), std::string(vellamund_log_text_limit - 1, 'a') + "...");
    // Exactly the limit is quoted whole.
    const std::string exact(vellamund_log_text_limit, 'b');
    // No marker when nothing is cut.
    EXPECT_EQ(vellamund_log_text(exact), exact);
}

}  // namespace
