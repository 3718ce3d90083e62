#pragma once

// The sample format with which the _short, _float and _double audio calls
// reach the room and the participant. Inside the engine every signal is planar
// 32-bit float at 48000 Hz; only the participant's conversions see the others.
enum vellamund_sample_format {
    VELLAMUND_SAMPLE_SHORT = 0,
    VELLAMUND_SAMPLE_FLOAT = 1,
    VELLAMUND_SAMPLE_DOUBLE = 2,
};
