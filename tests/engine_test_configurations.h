// Library and participant configurations shared by the engine's tests, both
// those that build rooms directly and those that go through the C interface.
#pragma once

#include "vellamund.h"

namespace engine_test {

inline vlm_library_configuration make_configuration(int rate = 48000, int frames = 480, int channels = 2,
                                                    bool interleaved = false, int quality = 1) {
    vlm_library_configuration c{};
    c.output_sampling_rate = rate;
    c.output_number_frames = frames;
    c.output_number_channels = channels;
    c.interleaved = interleaved;
    c.spatial_quality = quality;
    return c;
}

inline vlm_participant_configuration participant(int rate, int channels, int type) {
    vlm_participant_configuration p{};
    p.input_sampling_rate = rate;
    p.input_number_channels = channels;
    p.type = static_cast<vlm_participant_type>(type);
    return p;
}

// The layout document of a library without a usable layout file, as the
// library reports it.
constexpr const char* fallback_layout_text =
    "{\"default\":\"fallback_layout\",\"room_list\":{\"fallback_layout\":{"
    "\"allowParticipantStacking\":true,\"centerPoint\":{\"x\":0,\"y\":0,\"z\":0},"
    "\"desc\":\"This is the fallback room layout when your custom room layout file is "
    "missing or corrupted\",\"id\":1,\"openRoom\":true,\"seats\":[{\"x\":0,\"y\":0,"
    "\"z\":0}]}}}";

}  // namespace engine_test
