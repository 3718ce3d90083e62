/*
 * Checks a WAV file's header against a participant's configured input sample rate and channel
 * count, and returns an error code for a file that cannot be opened, a failed configuration query
 * or a mismatch. The reader lives only inside the inner block; after it only the two header values
 * are kept.
 */
#include <string>

#include "protocol/vellamund_log_excerpt.h"
#include "protocol/vellamund_wav_reader.h"
#include "protocol/vlm_websocket_server.h"
#include "vlm_logger.h"

// Only the header is checked against the participant's configuration: this
// platform has no playback, so nothing is queued to the participant.
vlm_error_code vlm_websocket_server::play_audio_file(int room_id, int participant_id, std::string path) {
    int channels = 0;
    int rate = 0;
    {
        vellamund_wav_reader reader;
        // Any failure of open, such as a directory or an unreadable file, returns
        // VLM_ERROR_INVALID_VALUE.
        if (!reader.open(path)) {
            vlm_logger::get_logger()->log(VLM_LOG_ERROR, "The file %s does not exist",
                                          vellamund_log_excerpt(path).c_str());
            return VLM_ERROR_INVALID_VALUE;
        }
        // A file shorter than 44 bytes gives zeros here, so it fails the rate check below whenever
        // the configured rate is nonzero.
        channels = reader.get_num_channels();
        rate = reader.get_sample_rate();
    }

    vlm_participant_configuration configuration{};
    const vlm_error_code result =
        vlm_get_participant_configuration(library_handle, room_id, participant_id, &configuration);
    // A failed configuration query is returned unchanged, before any comparison.
    if (result != VLM_ERROR_NONE) {
        return result;
    }
    // The rate is compared first, so a file that differs in both reports the rate.
    if (rate != configuration.input_sampling_rate) {
        vlm_logger::get_logger()->log(VLM_LOG_ERROR,
                                      "File %s is sampled at %i but participant %i requires a rate of %i",
                                      vellamund_log_excerpt(path).c_str(), rate, participant_id,
                                      configuration.input_sampling_rate);
        return VLM_ERROR_SAMPLE_RATE;
    }
    // For example, a mono file (1) for a participant configured with 2 channels returns
    // VLM_ERROR_NUM_CHANNELS.
    if (channels != configuration.input_number_channels) {
        vlm_logger::get_logger()->log(VLM_LOG_ERROR,
                                      "The file %s has %i channels but participant %i requies %i channel input",
                                      vellamund_log_excerpt(path).c_str(), channels, participant_id,
                                      configuration.input_number_channels);
        return VLM_ERROR_NUM_CHANNELS;
    }
    return VLM_ERROR_NONE;
}
