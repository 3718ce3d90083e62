/*
 * Finds the processor's instruction-set level once and caps it by the VLM_CPU_LEVEL setting. The
 * level in force, which selects each kernel table, is kept in an atomic. The detected, highest and
 * current values each start at -1 and are filled on first use. current is filled by first_read
 * unless vellamund_set_cpu_level stored a level before it.
 */
#include "dsp/primitives/vellamund_cpu_level.h"

#include <cstdlib>
#include <cstring>

namespace {

int detect() {
#if VLM_CPU_LEVEL_VARIANTS && defined(__x86_64__)
    // Loads the processor data that the __builtin_cpu_supports checks below read. In a build
    // without per-level kernels, or off x86-64, no check runs and the result is baseline.
    __builtin_cpu_init();
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
    // The levels as -march names them; the check includes the operating
    // system's saving of the wide registers.
    if (__builtin_cpu_supports("x86-64-v4")) return int(vellamund_cpu_level::avx512);
    if (__builtin_cpu_supports("x86-64-v3")) return int(vellamund_cpu_level::avx2);
#else
    // The x86-64-v3 feature set spelled out for compilers without the level names. AVX-512 needs
    // all of it plus the F, VL, BW, DQ and CD extensions.
    const bool v3 = __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    if (v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512cd"))
        return int(vellamund_cpu_level::avx512);
    if (v3) return int(vellamund_cpu_level::avx2);
#endif
#endif
    return int(vellamund_cpu_level::baseline);
}

// Both are set once, from values every thread computes alike: a race between
// first readers stores the same number twice.
std::atomic<int> detected{-1};
std::atomic<int> highest{-1};

int detected_level() {
    int level = detected.load(std::memory_order_relaxed);
    if (level < 0) {
        level = detect();
        detected.store(level, std::memory_order_relaxed);
    }
    return level;
}

int highest_level() {
    int level = highest.load(std::memory_order_relaxed);
    if (level < 0) {
        level = int(vellamund_cap_cpu_level(vellamund_cpu_level(detected_level()), std::getenv("VLM_CPU_LEVEL")));
        highest.store(level, std::memory_order_relaxed);
    }
    return level;
}

const char* const names[vellamund_cpu_level_count] = {"baseline", "avx2", "avx512"};

}  // namespace

namespace vellamund_cpu_level_detail {

std::atomic<int> current{-1};

int first_read() {
    int expected = -1;
    // The exchange stores the highest level only while current is still -1, so a level set earlier
    // by vellamund_set_cpu_level is kept. Either way the load returns what current now holds.
    current.compare_exchange_strong(expected, highest_level(), std::memory_order_relaxed);
    return current.load(std::memory_order_relaxed);
}

}  // namespace vellamund_cpu_level_detail

vellamund_cpu_level vellamund_detected_cpu_level() { return static_cast<vellamund_cpu_level>(detected_level()); }

vellamund_cpu_level vellamund_highest_cpu_level() { return static_cast<vellamund_cpu_level>(highest_level()); }

vellamund_cpu_level vellamund_set_cpu_level(vellamund_cpu_level level) {
    int wanted = int(level);
    // The level is clamped to the range from 0 up to the highest level. Asking for avx512 where
    // the highest is avx2 stores and returns avx2.
    if (wanted < 0) wanted = 0;
    const int ceiling = highest_level();
    if (wanted > ceiling) wanted = ceiling;
    vellamund_cpu_level_detail::current.store(wanted, std::memory_order_relaxed);
    return static_cast<vellamund_cpu_level>(wanted);
}

const char* vellamund_cpu_level_name(vellamund_cpu_level level) {
    const int i = int(level);
    return i >= 0 && i < vellamund_cpu_level_count ? names[i] : "unknown";
}

vellamund_cpu_level vellamund_cap_cpu_level(vellamund_cpu_level detected, const char* setting) {
    vellamund_cpu_level cap;
    // The setting can only lower the level. With avx2 detected, "baseline" gives baseline, while
    // "avx512" and an unknown name both give avx2.
    if (setting && vellamund_parse_cpu_level(setting, &cap) && cap < detected) return cap;
    return detected;
}

bool vellamund_parse_cpu_level(const char* text, vellamund_cpu_level* level) {
    if (!text) return false;
    for (int i = 0; i < vellamund_cpu_level_count; ++i) {
        // The match is exact and case-sensitive, so "AVX2" is rejected. The index found is the
        // enum value, because names follows the enum's order.
        if (std::strcmp(text, names[i]) == 0) {
            *level = static_cast<vellamund_cpu_level>(i);
            return true;
        }
    }
    return false;
}
