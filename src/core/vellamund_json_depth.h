#pragma once

#include <cstddef>

// Whether the arrays and objects of JSON text nest deeper than `limit`,
// checked before a recursive parser sees the text (a deep document would
// overflow its stack). Brackets inside strings do not count. With
// `first_value_only` the scan ends where the first value closes, as the
// parser does; otherwise the whole text is scanned. Malformed text that
// passes is refused by the parser afterwards.
bool vellamund_json_nests_deeper_than(const char* text, std::size_t size, int limit, bool first_value_only);
