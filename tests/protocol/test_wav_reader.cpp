/*
 * Tests how vellamund_wav_reader reads a WAV header, using files built byte by byte in a temporary
 * directory. wav_file assembles a canonical 44-byte PCM header through put16 and put32. The rows
 * then vary the length, the field values and the layout, which pins down that channels come from
 * bytes 22–23 and the rate from bytes 24–27, whatever comes before them. Each open is checked
 * against a count of the process's open descriptors, and a failed open must print a fixed error
 * line on stderr and leave both fields at zero.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/vellamund_wav_reader.h"
#include "protocol_test_support.h"

namespace {

using protocol_test::temp_dir;

// Counts the entries of /proc/self/fd, which include this directory's own descriptor and the dot
// entries. Only the difference between two calls matters, so these constant extras cancel. Where
// /proc cannot be opened, both counts are 0 and the comparison passes trivially.
int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Appends little-endian, as RIFF fields are stored: 0x1234 becomes byte 0x34, then 0x12.
void put16(std::string& bytes, uint16_t value) {
    bytes += static_cast<char>(value & 0xff);
    bytes += static_cast<char>(value >> 8);
}

void put32(std::string& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((value >> shift) & 0xff);
    }
}

// A canonical PCM file: RIFF descriptor, 16-byte format chunk, data chunk.
std::string wav_file(uint16_t channels, uint32_t rate, std::size_t frames, const std::string& extra_chunk = "") {
    const uint32_t data_size = static_cast<uint32_t>(frames * channels * 2);
    std::string bytes = "RIFF";
    // The RIFF size counts everything after its own 8 bytes. "WAVE" (4), the format chunk (8 + 16)
    // and the data chunk header (8) make the 36; any extra chunk and the data bytes are added to
    // that.
    put32(bytes, static_cast<uint32_t>(36 + extra_chunk.size() + data_size));
    bytes += "WAVE";
    bytes += extra_chunk;
    bytes += "fmt ";
    put32(bytes, 16);
    put16(bytes, 1);
    put16(bytes, channels);
    put32(bytes, rate);
    put32(bytes, rate * channels * 2);
    put16(bytes, static_cast<uint16_t>(channels * 2));
    put16(bytes, 16);
    bytes += "data";
    put32(bytes, data_size);
    bytes += std::string(data_size, '\x11');
    return bytes;
}

TEST(wav_reader, reads_channels_and_rate_of_files) {
    temp_dir dir;
    // An extra chunk before "fmt " moves the real fields; the reader still
    // looks at bytes 22 and 24, here inside the extra chunk's payload.
    std::string extra = "LIST";
    put32(extra, 12);
    put16(extra, 0);
    put16(extra, 7);     // lands at byte 22
    put32(extra, 1234);  // lands at byte 24
    put32(extra, 0);
    struct row {
        const char* name;
        std::string contents;
        int channels;
        int rate;
    };
    // Expected values follow fixed byte offsets, not validity. The ten-byte file ends before byte
    // 22 and reads as 0 and 0. The 26-byte cut keeps only the rate's low bytes 0xEF and 0xCD, so
    // the rate reads 0xCDEF.
    const std::vector<row> rows = {
        {"mono 48 kHz", wav_file(1, 48000, 480), 1, 48000},
        {"stereo 48 kHz", wav_file(2, 48000, 480), 2, 48000},
        {"stereo 16 kHz", wav_file(2, 16000, 10), 2, 16000},
        {"header only", wav_file(1, 44100, 0), 1, 44100},
        {"rate needing all four bytes", wav_file(0x0102, 0x12345678u, 0), 0x0102, 0x12345678},
        {"ten bytes", std::string("RIFF\x24\0\0\0WA", 10), 0, 0},
        {"rate cut after two bytes", wav_file(2, 0x00ABCDEFu, 0).substr(0, 26), 2, 0xCDEF},
        {"extra chunk", wav_file(1, 48000, 4, extra), 7, 1234},
        {"empty file", "", 0, 0},
    };
    const int descriptors = open_descriptor_count();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.write("file.wav", r.contents);
        vellamund_wav_reader reader;
        ASSERT_TRUE(reader.open(path));
        EXPECT_EQ(reader.get_num_channels(), r.channels);
        EXPECT_EQ(reader.get_sample_rate(), r.rate);
        // Checked while the reader is still in scope, so open must already have released its
        // descriptor before it returned.
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

TEST(wav_reader, refuses_what_is_not_a_readable_regular_file) {
    temp_dir dir;
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct row {
        std::string path;
        const char* message;
    };
    // The last path holds an embedded NUL within its 13 characters. It must be refused with the
    // invalid-argument message rather than opened as the text before the NUL.
    const std::vector<row> rows = {
        {dir.file("missing.wav"), "Error: No such file or directory\n"},
        {dir.path, "Error: Is a directory\n"},
        {fifo, "Error: Not a regular file\n"},
        {std::string("file.wav\0.txt", 13), "Error: Invalid argument\n"},
    };
    const int descriptors = open_descriptor_count();
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        vellamund_wav_reader reader;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(reader.open(r.path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        EXPECT_EQ(reader.get_num_channels(), 0);
        EXPECT_EQ(reader.get_sample_rate(), 0);
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

TEST(wav_reader, a_failed_open_clears_an_earlier_header) {
    temp_dir dir;
    vellamund_wav_reader reader;
    // This successful open sets 2 channels and 48000 Hz. The failed open below must reset both
    // fields to 0 instead of keeping them.
    ASSERT_TRUE(reader.open(dir.write("a.wav", wav_file(2, 48000, 1))));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.open(dir.file("missing.wav")));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader.get_num_channels(), 0);
    EXPECT_EQ(reader.get_sample_rate(), 0);
}

}  // namespace
