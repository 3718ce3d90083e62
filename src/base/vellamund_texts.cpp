// Control and value texts: the names of the per-participant controls and the
// words accepted for their values.
#include "vellamund.h"
#include "vlm_logger.h"
#include "base/vellamund_log_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int first_control = VLM_CONTROL_STEREO_BYPASS_ENABLE;
constexpr int last_control = VLM_CONTROL_SIDEBAR_ROOM;

const char* const control_names[] = {
    "",  // no control 0
    "VLM_CONTROL_STEREO_BYPASS_ENABLE",
    "VLM_CONTROL_MUTE_ENABLE",
    "VLM_CONTROL_ANC_ENABLE",
    "VLM_CONTROL_ANC_HIGH",
    "VLM_CONTROL_ANC_MIX",
    "VLM_CONTROL_AGC_ENABLE",
    "VLM_CONTROL_AUTO_EQ_ENABLE",
    "VLM_CONTROL_MIXING_3D_ENABLE",
    "VLM_CONTROL_MIXING_3D_ATTENUATION",
    "VLM_CONTROL_MIXING_3D_MAX_DISTANCE",
    "VLM_CONTROL_MIXING_3D_REVERB_ENABLE",
    "VLM_CONTROL_DEVICE",
    "VLM_CONTROL_HALF_SPAN_ANGLE",
    "VLM_CONTROL_MASTER_GAIN",
    "VLM_CONTROL_WHISPER_ROOM",
    "VLM_CONTROL_SIDEBAR_ROOM",
};

// The device name is compared last, after the controls 13 to 16.
const int name_comparison_order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 12};

struct value_word {
    const char* word;
    int value;
};

const value_word value_words[] = {
    {"VLM_DEVICE_HEADPHONE", VLM_DEVICE_HEADPHONE},
    {"VLM_DEVICE_SPEAKER", VLM_DEVICE_SPEAKER},
    {"VLM_ENABLE", 1},
    {"TRUE", 1},
    {"VLM_DISABLE", 0},
    {"FALSE", 0},
};

std::string upper_case(const char* text) {
    std::string copy(text);
    for (char& c : copy) {
        // toupper of a negative char is undefined: go through unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return copy;
}

// The caller's text is quoted escaped and capped: it must not forge or flood lines.
void warn(const char* format, const char* text) {
    vlm_logger::get_logger()->log(VLM_LOG_WARNING, format, vellamund_log_text(text).c_str());
}

const char* const invalid_value_message =
    "State value %s is invalid. You must enter an integer value, the string "
    "VLM_DEVICE_HEADPHONE, the string VLM_DEVICE_SPEAKER, the string VLM_ENABLE, or the "
    "string VLM_DISABLE ";

}  // namespace

extern "C" {

VLM_API const char* vlm_audio_control_to_string(int control) {
    if (control >= first_control && control <= last_control) {
        return control_names[control];
    }
    try {
        vlm_logger::get_logger()->log(VLM_LOG_WARNING, "State %i is not valid, must be between %i and %i.", control,
                                      first_control, last_control);
    } catch (...) {
    }
    return "";
}

VLM_API int vlm_string_to_audio_control(const char* control_name) {
    try {
        if (control_name == nullptr) {
            vlm_logger::get_logger()->log(VLM_LOG_WARNING, "%s is not a valid control.", "NULL");
            return VLM_CONTROL_NONE;
        }
        const std::string upper = upper_case(control_name);
        for (int control : name_comparison_order) {
            if (upper == control_names[control]) {
                return control;
            }
        }
        warn("%s is not a valid control.", control_name);
    } catch (...) {
        // Only an exhausted heap can end up here; the answer stays "no control".
    }
    return VLM_CONTROL_NONE;
}

VLM_API int vlm_string_to_participant_value(const char* value_text) {
    try {
        if (value_text == nullptr) {
            vlm_logger::get_logger()->log(VLM_LOG_WARNING, invalid_value_message, "NULL");
            return VLM_ERROR_INVALID_VALUE;
        }
        const std::string upper = upper_case(value_text);
        for (const value_word& entry : value_words) {
            if (upper == entry.word) {
                return entry.value;
            }
        }
        // Decimal like std::stoi: leading space, optional sign, digits; the
        // rest of the text is ignored. No digits or out of int range fails.
        errno = 0;
        char* end = nullptr;
        const long number = std::strtol(value_text, &end, 10);
        if (end != value_text && errno != ERANGE && number >= INT_MIN && number <= INT_MAX) {
            return static_cast<int>(number);
        }
        warn(invalid_value_message, value_text);
    } catch (...) {
    }
    return VLM_ERROR_INVALID_VALUE;
}

}  // extern "C"
