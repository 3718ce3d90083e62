#pragma once

// Flushes subnormal floats to zero for as long as it lives and puts the
// caller's setting back when it goes: every audio call runs under one.
//
// A talker whose input falls to tiny values, and every filter, reverberation
// and recurrent state decaying after a talk spurt, would otherwise pass
// through subnormal numbers, which cost the processor many times a normal
// operation (a block of such input took 1.7 times as long). Flushed, they
// become exact zeros; a sound 700 dB below full scale is silence anyway.
// The setting belongs to the calling thread, so it is restored on return:
// the caller's own arithmetic is left as it was.

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

class vellamund_denormal_guard {
public:
    vellamund_denormal_guard() {
#if defined(__SSE__) || defined(__x86_64__)
        saved = _mm_getcsr();
        // Flush results to zero (bit 15) and read subnormal inputs as zero
        // (bit 6).
        _mm_setcsr(saved | flush_to_zero | denormals_are_zero);
#elif defined(__aarch64__)
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved));
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved | flush_to_zero));
#endif
    }
    ~vellamund_denormal_guard() {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(saved);
#elif defined(__aarch64__)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
#endif
    }
    vellamund_denormal_guard(const vellamund_denormal_guard&) = delete;
    vellamund_denormal_guard& operator=(const vellamund_denormal_guard&) = delete;

private:
#if defined(__SSE__) || defined(__x86_64__)
    static constexpr unsigned flush_to_zero = 0x8000;
    static constexpr unsigned denormals_are_zero = 0x0040;
    unsigned saved;
#elif defined(__aarch64__)
    static constexpr unsigned long flush_to_zero = 1ul << 24;
    unsigned long saved;
#endif
};
