/*
 * Opens a path read-only, accepts only regular files and reads at most the first 44 bytes into a
 * fixed header buffer. The two getters decode little-endian fields from that buffer. After a
 * failed open the buffer is all zeros, so both getters return 0. Each failure writes one reason
 * line to standard error.
 */
#include "protocol/vellamund_wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void report(const char* reason) { std::fprintf(stderr, "Error: %s\n", reason); }

}  // namespace

bool vellamund_wav_reader::open(const std::string& path) {
    // Zeroed first so a failed or short read never leaves bytes of a file opened earlier.
    std::memset(header, 0, sizeof header);
    if (path.find('\0') != std::string::npos) {
        // The system call would silently open a shorter path.
        report(std::strerror(EINVAL));
        return false;
    }
    // Non-blocking, so opening a FIFO that has no writer does not wait.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) {
        report(std::strerror(errno));
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        // errno is saved because close may change it.
        const int error = errno;
        ::close(descriptor);
        report(std::strerror(error));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        report(S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "Not a regular file");
        return false;
    }
    std::size_t filled = 0;
    // A read may return fewer bytes than asked, so this loops until 44 bytes or end of file.
    while (filled < header_size) {
        const ssize_t count = ::read(descriptor, header + filled, header_size - filled);
        // A read interrupted by a signal is retried.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            ::close(descriptor);
            // A partial header is discarded so the getters return 0.
            std::memset(header, 0, sizeof header);
            report(std::strerror(error));
            return false;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    ::close(descriptor);
    return true;
}

int vellamund_wav_reader::get_num_channels() const {
    // For example, bytes 22 and 23 of 02 00 give 2 channels.
    return static_cast<int>(static_cast<uint32_t>(header[22]) | static_cast<uint32_t>(header[23]) << 8);
}

int vellamund_wav_reader::get_sample_rate() const {
    // For example, bytes 44 AC 00 00 give 0xAC44, which is 44100.
    const uint32_t rate = static_cast<uint32_t>(header[24]) | static_cast<uint32_t>(header[25]) << 8 |
                          static_cast<uint32_t>(header[26]) << 16 | static_cast<uint32_t>(header[27]) << 24;
    return static_cast<int>(rate);
}
