// The controls a processor's engine was sent, read back from the processor's
// log, for the processor and editor tests.
#pragma once

#include <juce_core/juce_core.h>

#include "vellamund.h"

#include <string>
#include <vector>

// The engine's INFO lines for the controls a room received, in order, as
// "NAME=value", from the log text after the last occurrence of `mark`.
inline std::vector<std::string> controlsSentAfter(const juce::String& log, const juce::String& mark) {
    std::vector<std::string> sent;
    juce::StringArray lines;
    lines.addLines(log.fromLastOccurrenceOf(mark, false, false));
    const juce::String prefix = "Set all participant's ";
    for (const auto& line : lines) {
        if (!line.startsWith(prefix)) continue;
        const juce::String name = line.substring(prefix.length()).upToFirstOccurrenceOf(" ", false, false);
        const juce::String value = line.fromLastOccurrenceOf(" to ", false, false);
        sent.push_back((name + "=" + value).toStdString());
    }
    return sent;
}

// A control and its value as controlsSentAfter lists them.
inline std::string named(int control, int value) {
    return std::string(vlm_audio_control_to_string(control)) + "=" + std::to_string(value);
}
