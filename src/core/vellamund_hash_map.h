// The engine's flat hash map (room table, layouts' default states). One alias
// so the implementation can change in one place.
#ifndef VELLAMUND_HASH_MAP_H
#define VELLAMUND_HASH_MAP_H

#include <tsl/robin_map.h>

template <typename Key, typename Value>
using vellamund_hash_map = tsl::robin_map<Key, Value>;

#endif  // VELLAMUND_HASH_MAP_H
