#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the canonical 44-byte header of a WAV file: the channel count at
// byte 22 (16 bits) and the sample rate at byte 24 (32 bits), both
// little-endian. Nothing else of the header is examined and no sample data is
// read. Only regular files are opened (a FIFO or a device could block or
// never end), at most 44 bytes are read into a zeroed header, and the file is
// closed before open returns, on every path.
class vellamund_wav_reader {
public:
    static constexpr std::size_t header_size = 44;

    vellamund_wav_reader() = default;

    // True when the file was opened and read; a file shorter than the header
    // leaves the bytes it lacks at zero. False after writing "Error: " and the
    // reason to standard error.
    bool open(const std::string& path);

    int get_num_channels() const;
    int get_sample_rate() const;

private:
    uint8_t header[header_size] = {};
};
