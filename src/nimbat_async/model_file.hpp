// Reading the model file whole, as open() and read() see it; included only through nimbat_async.hpp.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// The runtime takes a model's size as 32 bits.
inline constexpr uint64_t kMaxModelBytes = UINT32_MAX;

// Owns one open file descriptor and closes it when it goes; used by the thread that opened it.
class OpenFile {
  public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

  private:
    const int fd_;
};

// Up to `size` bytes into `buf`, retrying when a signal interrupts the wait; 0 at the end of the file.
inline std::size_t read_some(int fd, uint8_t* buf, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw std::runtime_error("Failed to read model file");
    }
}

// Reads to the end instead of trusting the size the file system reports: a file under /proc reports 0, and
// a FIFO has none until its last writer closes it. Only a directory, device or socket is refused, and any
// file longer than the runtime can take, since it cannot be handed over whole.
inline std::vector<uint8_t> AsyncNimbat::read_model_file() const {
    const int fd = ::open(model_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Failed to open model file: " + model_path_.string());
    const OpenFile file(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))
        throw std::runtime_error("Failed to read model file");
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode))
        throw std::runtime_error("Model file is not a regular file or FIFO: " + model_path_.string());
    if (static_cast<uint64_t>(info.st_size) > kMaxModelBytes)
        throw std::runtime_error("Failed to read model file");

    std::vector<uint8_t> bytes(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0);
    std::size_t used = 0;
    for (;;) {
        if (used < bytes.size()) {
            const std::size_t got = read_some(fd, bytes.data() + used, bytes.size() - used);
            if (got == 0) break;
            used += got;
            continue;
        }
        // Full: look ahead through a small buffer first, so a file as long as it said costs nothing more.
        uint8_t ahead[4096];
        const std::size_t got = read_some(fd, ahead, sizeof ahead);
        if (got == 0) break;
        if (used + got > kMaxModelBytes) throw std::runtime_error("Failed to read model file");
        const uint64_t grown = std::max<uint64_t>(2 * uint64_t{bytes.size()}, 64 * 1024);
        bytes.resize(static_cast<std::size_t>(std::min(grown, kMaxModelBytes)));
        std::memcpy(bytes.data() + used, ahead, got);
        used += got;
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace vusk::rk
