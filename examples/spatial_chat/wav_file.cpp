/*
 * Converts between RIFF WAVE files and the float samples of wav_audio. read_wav loads the whole
 * file, walks its chunks to take the format from "fmt " and the samples from "data", then turns
 * 16-bit PCM or 32-bit float words into floats. write_wav always writes a 16-bit PCM file with a
 * fixed 44-byte header. The byte helpers read and write little-endian values one byte at a time,
 * so the result does not depend on the host's byte order.
 */
#include "wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace {

// p[3] is widened before the 24-bit shift so a top byte above 127 does not shift into the sign bit
// of int.
uint32_t read_u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t read_u16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

void put_u32(std::ofstream& out, uint32_t v) {
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.write(reinterpret_cast<const char*>(b), 4);
}
void put_u16(std::ofstream& out, uint16_t v) {
    const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    out.write(reinterpret_cast<const char*>(b), 2);
}

constexpr uint16_t format_pcm = 1;
constexpr uint16_t format_float = 3;
// An extensible header keeps the real format code in the first two bytes of its subformat, at body
// offset 24.
constexpr uint16_t format_extensible = 0xfffe;

}  // namespace

bool read_wav(const std::string& path, wav_audio& audio, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0) {
        error = path + " is not a WAV file";
        return false;
    }
    uint16_t format = 0;
    uint16_t bits = 0;
    const unsigned char* data = nullptr;
    size_t data_size = 0;
    // Each chunk is a 4-byte id, a 4-byte size and a body; the loop needs a full 8-byte header to
    // go on.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = read_u32(&bytes[at + 4]);
        const unsigned char* body = &bytes[at + 8];
        // Clips a declared size that runs past the end of the file, so a truncated data chunk
        // yields only the bytes present.
        const size_t available = std::min<size_t>(size, bytes.size() - at - 8);
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && available >= 16) {
            format = read_u16(body);
            audio.channels = read_u16(body + 2);
            audio.sample_rate = static_cast<int>(read_u32(body + 4));
            bits = read_u16(body + 14);
            if (format == format_extensible && available >= 26) format = read_u16(body + 24);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            data = body;
            data_size = available;
        }
        // Bodies are padded to even length: a size of 17 advances 26 bytes. A later fmt or data
        // chunk replaces an earlier one.
        at += 8 + size + (size & 1);
    }
    if (data == nullptr || audio.channels < 1 || audio.channels > 2) {
        error = path + ": no audio data, or not one or two channels";
        return false;
    }
    audio.samples.clear();
    if (format == format_pcm && bits == 16) {
        for (size_t i = 0; i + 2 <= data_size; i += 2) {
            // Signed 16-bit words over 32768 give -1.0 up to just below 1.0.
            audio.samples.push_back(float(int16_t(read_u16(data + i))) / 32768.0f);
        }
    } else if (format == format_float && bits == 32) {
        for (size_t i = 0; i + 4 <= data_size; i += 4) {
            const uint32_t word = read_u32(data + i);
            float v;
            // memcpy reinterprets the little-endian bits as a float without breaking aliasing
            // rules.
            std::memcpy(&v, &word, sizeof v);
            audio.samples.push_back(v);
        }
    } else {
        error = path + ": only 16-bit PCM and 32-bit float WAV files are read";
        return false;
    }
    // Drops a trailing partial frame: seven stereo samples become six.
    audio.samples.resize(size_t(audio.frames()) * size_t(audio.channels));
    return true;
}

bool write_wav(const std::string& path, const wav_audio& audio) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    // Two bytes per sample; the RIFF size of 36 plus data counts "WAVE", the 24-byte fmt chunk and
    // the 8-byte data header.
    const uint32_t data_bytes = static_cast<uint32_t>(audio.samples.size() * 2);
    out.write("RIFF", 4);
    put_u32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put_u32(out, 16);
    put_u16(out, format_pcm);
    put_u16(out, uint16_t(audio.channels));
    put_u32(out, uint32_t(audio.sample_rate));
    put_u32(out, uint32_t(audio.sample_rate * audio.channels * 2));
    put_u16(out, uint16_t(audio.channels * 2));
    put_u16(out, 16);
    out.write("data", 4);
    put_u32(out, data_bytes);
    for (float v : audio.samples) {
        // Clipped first, then scaled by 32767, so 1.0 gives 32767 and -1.0 gives -32767, both
        // within int16.
        const long s = std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
        put_u16(out, uint16_t(int16_t(s)));
    }
    return bool(out);
}
