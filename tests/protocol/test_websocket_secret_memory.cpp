// After a start-up with a websocket configuration file (successful or not)
// and after the library is destroyed, neither the passphrase nor the
// authentication value may be left anywhere in the process's writable memory:
// not in freed heap blocks, not in dead stack frames. The test scans every
// writable mapping through /proc/self/mem (which bypasses the sanitizers'
// checks on freed memory). It never holds a secret in the clear itself: the
// secrets are made at random, kept XOR-masked, unmasked only into the file's
// text, which is wiped once written.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_test_support.h"
#include "vellamund.h"

namespace {

constexpr unsigned char mask = 0xA5;

struct masked_secret {
    std::vector<unsigned char> bytes;  // each byte XOR mask
};

masked_secret make_secret(std::mt19937& random, std::size_t length) {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    masked_secret secret;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = alphabet[random() % (sizeof alphabet - 1)];
        secret.bytes.push_back(static_cast<unsigned char>(c) ^ mask);
    }
    return secret;
}

// The text of a configuration file: pieces of plain text and secrets, each
// secret written either as it is or as \u escapes (the parser decodes those,
// so the decoded text is what must not survive).
struct piece {
    std::string text;
    const masked_secret* secret = nullptr;
    bool escaped = false;
};

// Writes the file without any buffered stream (whose buffer would be freed
// unwiped) and wipes the one buffer that held the text.
void write_file(const std::string& path, const std::vector<piece>& pieces) {
    std::size_t size = 0;
    for (const piece& p : pieces) {
        size += p.text.size() + (p.secret ? p.secret->bytes.size() * (p.escaped ? 6 : 1) : 0);
    }
    std::vector<char> text;
    text.reserve(size);
    for (const piece& p : pieces) {
        text.insert(text.end(), p.text.begin(), p.text.end());
        if (p.secret == nullptr) continue;
        for (unsigned char m : p.secret->bytes) {
            const char c = static_cast<char>(m ^ mask);
            if (p.escaped) {
                char escape[7];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                text.insert(text.end(), escape, escape + 6);
                explicit_bzero(escape, sizeof escape);
            } else {
                text.push_back(c);
            }
        }
    }
    ASSERT_EQ(text.size(), size);
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(descriptor);
    explicit_bzero(text.data(), text.size());
}

// Counts the places in writable memory that hold a run of `window` bytes of
// the secret starting at one of the offsets 0, step, 2 step, ...: a copy of
// which only a part survived (allocators reuse the first bytes of a freed
// block) is found too.
std::size_t count_in_memory(const masked_secret& secret, std::size_t window, std::size_t step) {
    const std::size_t length = secret.bytes.size();
    if (window > length) window = length;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return 0;
    struct range {
        std::uintptr_t begin, end;
    };
    std::vector<range> ranges;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long begin = 0, end = 0;
        char permissions[8] = {0};
        if (std::sscanf(line, "%lx-%lx %7s", &begin, &end, permissions) != 3) continue;
        // Sanitizer shadow and reserved spaces are far larger than anything
        // the engine writes; they hold no copies of data.
        if (permissions[0] != 'r' || permissions[1] != 'w' || end - begin > (std::uintptr_t(1) << 31)) continue;
        ranges.push_back({begin, end});
    }
    std::fclose(maps);

    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) return 0;
    std::size_t found = 0;
    constexpr std::size_t chunk = 1 << 20;
    std::vector<unsigned char> buffer(chunk + length);
    for (const range& r : ranges) {
        for (std::uintptr_t at = r.begin; at < r.end; at += chunk) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(chunk + length, r.end - at));
            const ssize_t got = ::pread(memory, buffer.data(), want, static_cast<off_t>(at));
            if (got <= 0) continue;
            const std::size_t n = static_cast<std::size_t>(got);
            // Matches starting beyond this chunk are found with the next one.
            const std::size_t starts = std::min(n, chunk);
            for (std::size_t offset = 0; offset + window <= length; offset += step) {
                const unsigned char first = secret.bytes[offset] ^ mask;
                const unsigned char* p = buffer.data();
                const unsigned char* const last = buffer.data() + starts;
                while (p < last) {
                    p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<std::size_t>(last - p)));
                    if (p == nullptr) break;
                    const std::size_t room = static_cast<std::size_t>(buffer.data() + n - p);
                    std::size_t k = 1;
                    while (k < window && k < room && (p[k] ^ mask) == secret.bytes[offset + k]) ++k;
                    if (k == window) ++found;
                    ++p;
                }
            }
        }
    }
    ::close(memory);
    std::fill(buffer.begin(), buffer.end(), 0);
    return found;
}

std::size_t count_in_memory(const masked_secret& secret) { return count_in_memory(secret, 16, 8); }

TEST(websocket_secret_memory, no_copy_of_a_secret_survives_start_up_and_destroy) {
    std::mt19937 random(std::random_device{}());
    const masked_secret passphrase = make_secret(random, 64);
    const masked_secret value = make_secret(random, 200);
    const masked_secret short_passphrase = make_secret(random, 12);
    const masked_secret short_value = make_secret(random, 14);
    const masked_secret earlier = make_secret(random, 64);

    const std::string head =
        "{\"port\":8080,\"cert_file_name\":\"cert.pem\",\"dh_params_file_name\":\"dh.pem\","
        "\"key_file_name\":\"key.pem\",";
    struct row {
        const char* name;
        std::vector<piece> pieces;
        std::vector<const masked_secret*> secrets;
        bool lenient;
        bool starts;
    };
    const std::vector<row> rows = {
        {"compact",
         {{head + "\"passphrase\":\""},
          {"", &passphrase},
          {"\",\"authentification_key\":\"client\","
           "\"authentification_value\":\""},
          {"", &value},
          {"\"}"}},
         {&passphrase, &value},
         false,
         true},
        {"short secrets, lenient start-up",
         {{head + "\"passphrase\":\""},
          {"", &short_passphrase},
          {"\",\"authentification_key\":\"client\","
           "\"authentification_value\":\""},
          {"", &short_value},
          {"\"}"}},
         {&short_passphrase, &short_value},
         true,
         true},
        {"escaped, pretty, members after the secrets",
         {{"\xEF\xBB\xBF{\n  \"authentification_value\" : \""},
          {"", &value, true},
          {"\",\n  \"passphrase\" : \""},
          {"", &passphrase, true},
          {"\",\n  \"port\" : 8080, \"cert_file_name\" : \"c\", \"dh_params_file_name\" : \"d\",\n"
           "  \"key_file_name\" : \"k\", \"authentification_key\" : \"a\", \"extra\" : [1, {\"x\" : \"y\"}]\n}\n"}},
         {&passphrase, &value},
         false,
         true},
        {"repeated passphrase",
         {{head + "\"passphrase\":\""},
          {"", &earlier},
          {"\",\"passphrase\":\""},
          {"", &passphrase},
          {"\",\"authentification_key\":\"client\",\"authentification_value\":\""},
          {"", &value},
          {"\"}"}},
         {&earlier, &passphrase, &value},
         false,
         true},
        {"member missing after the secrets",
         {{head + "\"passphrase\":\""}, {"", &passphrase}, {"\",\"authentification_value\":\""}, {"", &value}, {"\"}"}},
         {&passphrase, &value},
         false,
         false},
        {"not JSON after the secrets",
         {{head + "\"passphrase\":\""},
          {"", &passphrase},
          {"\",\"authentification_value\":\""},
          {"", &value},
          {"\",\"authentification_key\":\"client\"} trailing"}},
         {&passphrase, &value},
         false,
         false},
        {"broken escape inside the passphrase",
         {{head + "\"passphrase\":\""},
          {"", &passphrase},
          {"\\q\",\"authentification_value\":\""},
          {"", &value},
          {"\"}"}},
         {&passphrase, &value},
         true,
         true},
    };

    protocol_test::temp_dir folder;
    vlm_library_configuration configuration{48000, 480, 2, false, 1};
    // A system library function bound lazily on its first call makes the
    // dynamic linker save the vector registers, with whatever pieces of text
    // they last carried, on the stack. Start-ups without secrets that
    // succeed and fail (with the exceptions' unwinding) bind them first.
    const std::string warm_up = folder.file("warm_up.json");
    for (const char* text :
         {"{\"port\":1,\"cert_file_name\":\"c\",\"dh_params_file_name\":\"d\",\"key_file_name\":"
          "\"k\",\"passphrase\":\"p\",\"authentification_key\":\"a\",\"authentification_value\":\"v\"}",
          "{\"port\":1}", "{"}) {
        write_file(warm_up, {{text}});
        protocol_test::log_capture log;
        for (bool lenient : {false, true}) {
            vlm_error_code code = VLM_ERROR_NONE;
            vlm_handle handle = lenient
                                    ? vlm_initialize_library_from_memory(nullptr, warm_up.c_str(), configuration, &code)
                                    : vlm_initialize_library(nullptr, warm_up.c_str(), configuration, &code);
            if (handle != nullptr) {
                vlm_destroy_library(handle);
            }
        }
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = folder.file("websocket.json");
        write_file(path, r.pieces);
        {
            protocol_test::log_capture log;  // keeps the expected ERROR lines out of the output
            vlm_error_code code = VLM_ERROR_NONE;
            vlm_handle handle = r.lenient
                                    ? vlm_initialize_library_from_memory(nullptr, path.c_str(), configuration, &code)
                                    : vlm_initialize_library(nullptr, path.c_str(), configuration, &code);
            EXPECT_EQ(handle != nullptr, r.starts) << code;
            if (handle != nullptr) {
                EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
            }
        }
        std::remove(path.c_str());
        for (const masked_secret* secret : r.secrets) {
            EXPECT_EQ(count_in_memory(*secret), 0u) << "a secret of " << secret->bytes.size() << " characters";
        }
    }
}

// The scan itself finds a secret that is in memory, also when only a part of
// the copy is left.
TEST(websocket_secret_memory, the_scan_finds_a_copy) {
    std::mt19937 random(std::random_device{}());
    const masked_secret secret = make_secret(random, 64);
    std::vector<unsigned char> copy(secret.bytes.size());
    for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = secret.bytes[i] ^ mask;
    std::fill(copy.begin(), copy.begin() + 16, 0);  // as an allocator's links would
    EXPECT_GE(count_in_memory(secret), 1u);
    explicit_bzero(copy.data(), copy.size());
    EXPECT_EQ(count_in_memory(secret), 0u);
}

}  // namespace
