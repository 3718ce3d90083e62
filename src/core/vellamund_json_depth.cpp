/*
 * Counts bracket depth in one pass while tracking string and escape state, and stops at the first
 * bracket that goes beyond the limit.
 */
#include "core/vellamund_json_depth.h"

bool vellamund_json_nests_deeper_than(const char* text, std::size_t size, int limit, bool first_value_only) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t at = 0; at < size; ++at) {
        const char c = text[at];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            if (--depth == 0 && first_value_only) return false;
        }
    }
    return false;
}
