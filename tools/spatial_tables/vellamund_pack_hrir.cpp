// Packs the two head-related tables the generator writes (672 x 8192 floats
// per ear) into what the engine embeds: every response stored once and only
// up to its last non-zero tap. The anechoic layer's responses end after 1024
// taps, and the rings at the poles repeat one response for every cell, so
// this keeps about 25 of the 44 MB.
//
//   hrir_rows.bin   the distinct responses, each starting on a 64-byte
//                   boundary (padded with zeros)
//   hrir_index.bin  for ear e (0 left, 1 right) and entry i, at
//                   2 * (672 e + i): the response's offset in hrir_rows, in
//                   floats, and its stored length (int32, little-endian)
//
// Unpacks everything again and stops with an error unless it equals the
// input bit for bit.
//
// usage: vellamund_pack_hrir LEFT.bin RIGHT.bin OUTPUT_DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int entries = 672;
constexpr int taps = 8192;
constexpr size_t alignment_floats = 16;  // 64 bytes

bool read_table(const std::string& path, std::vector<float>& table) {
    table.assign(size_t(entries) * taps, 0.0f);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const size_t n = std::fread(table.data(), sizeof(float), table.size(), f);
    const bool at_end = std::fgetc(f) == EOF;
    std::fclose(f);
    return n == table.size() && at_end;
}

bool write_file(const std::string& path, const void* data, size_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vellamund_pack_hrir LEFT.bin RIGHT.bin OUTPUT_DIR\n");
        return 2;
    }
    std::vector<float> tables[2];
    for (int ear = 0; ear < 2; ++ear) {
        if (!read_table(argv[1 + ear], tables[ear])) {
            std::fprintf(stderr, "vellamund_pack_hrir: %s is not a table of %d x %d floats\n", argv[1 + ear], entries,
                         taps);
            return 1;
        }
    }

    std::vector<float> rows;
    std::vector<int32_t> index;
    // Responses already stored, by their bytes (compared whole, so equal keys
    // are equal responses).
    std::map<std::string, int32_t> stored;
    for (int ear = 0; ear < 2; ++ear) {
        for (int i = 0; i < entries; ++i) {
            const float* response = tables[ear].data() + size_t(i) * taps;
            int length = taps;
            // Bit patterns, not values: a negative zero is kept.
            while (length > 0) {
                uint32_t bits;
                std::memcpy(&bits, &response[length - 1], sizeof bits);
                if (bits != 0) break;
                --length;
            }
            const std::string key(reinterpret_cast<const char*>(response), size_t(length) * sizeof(float));
            auto found = stored.find(key);
            if (found == stored.end()) {
                const int32_t offset = static_cast<int32_t>(rows.size());
                rows.insert(rows.end(), response, response + length);
                rows.resize((rows.size() + alignment_floats - 1) / alignment_floats * alignment_floats, 0.0f);
                found = stored.emplace(key, offset).first;
            }
            index.push_back(found->second);
            index.push_back(length);
        }
    }

    // The round trip: every response, zero-padded, as the generator wrote it.
    for (int ear = 0; ear < 2; ++ear) {
        for (int i = 0; i < entries; ++i) {
            std::vector<float> response(taps, 0.0f);
            const int32_t* e = &index[size_t(2 * (ear * entries + i))];
            std::memcpy(response.data(), rows.data() + e[0], size_t(e[1]) * sizeof(float));
            if (std::memcmp(response.data(), tables[ear].data() + size_t(i) * taps, taps * sizeof(float)) != 0) {
                std::fprintf(stderr, "vellamund_pack_hrir: entry %d of ear %d does not unpack to itself\n", i, ear);
                return 1;
            }
        }
    }

    const std::string dir = argv[3];
    if (!write_file(dir + "/hrir_rows.bin", rows.data(), rows.size() * sizeof(float)) ||
        !write_file(dir + "/hrir_index.bin", index.data(), index.size() * sizeof(int32_t))) {
        std::fprintf(stderr, "vellamund_pack_hrir: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::printf("vellamund_pack_hrir: %zu distinct responses, %zu bytes (from %zu)\n", stored.size(),
                rows.size() * sizeof(float), size_t(2) * entries * taps * sizeof(float));
    return 0;
}
