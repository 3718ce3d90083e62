// Minimal WAV reading and writing for the example: 16-bit PCM and 32-bit
// float files, one or two channels, samples as floats in -1..1.
#pragma once

#include <string>
#include <vector>

struct wav_audio {
    int sample_rate = 0;
    int channels = 0;
    // Interleaved when there are two channels; full scale is 1.0.
    std::vector<float> samples;

    int frames() const { return channels > 0 ? static_cast<int>(samples.size()) / channels : 0; }
    double seconds() const { return sample_rate > 0 ? double(frames()) / sample_rate : 0.0; }
};

// Reads a WAV file; on failure returns false and says why in `error`.
bool read_wav(const std::string& path, wav_audio& audio, std::string& error);

// Writes 16-bit PCM (samples clipped to -1..1); false when the file cannot
// be written.
bool write_wav(const std::string& path, const wav_audio& audio);
