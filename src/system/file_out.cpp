#include "system/file_out.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace duziv::detail {

namespace {

constexpr int kWriteFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
// Linux moves at most this much per write call anyway.
constexpr std::size_t kMaxWrite = 0x7ffff000;

// 0, or the error number; EOPNOTSUPP where the file system cannot reserve.
int reserve(int fd, std::uint64_t size) {
#ifdef __linux__
    while (::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
#else
    (void)fd;
    (void)size;
    return EOPNOTSUPP;
#endif
}

int cutTo(int fd, std::uint64_t size) {
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Writes the spans one after the other: at offset 0 onwards when positioned,
// otherwise wherever the stream is.
int writeSpans(int fd, const ByteSpan* spans, std::size_t count, bool positioned) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = spans[i].data;
        std::size_t left = spans[i].size;
        while (left > 0) {
            const std::size_t ask = left < kMaxWrite ? left : kMaxWrite;
            const ssize_t n = positioned ? ::pwrite(fd, p, ask, static_cast<off_t>(at)) : ::write(fd, p, ask);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return EIO;  // no progress and no reason given
            p += n;
            left -= static_cast<std::size_t>(n);
            at += static_cast<std::uint64_t>(n);
        }
    }
    return 0;
}

// Writes the last of the spans' bytes in its place, at total - 1.
int writeLastByte(int fd, const ByteSpan* spans, std::size_t count, std::uint64_t total) {
    std::size_t i = count;
    while (spans[i - 1].size == 0) --i;
    const std::uint8_t* last = spans[i - 1].data + spans[i - 1].size - 1;
    for (;;) {
        const ssize_t n = ::pwrite(fd, last, 1, static_cast<off_t>(total - 1));
        if (n == 1) return 0;
        if (n == 0) return EIO;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

OutFile::OutFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), kWriteFlags);
    if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(path_.c_str(), kWriteFlags | O_CREAT | O_EXCL, 0666);
        created_ = fd_ >= 0;
        // A symbolic link to a file that does not exist yet: create that file.
        if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path_.c_str(), kWriteFlags | O_CREAT, 0666);
    }
}

OutFile::~OutFile() {
    if (fd_ >= 0) ::close(fd_);
}

int OutFile::replaceContents(const ByteSpan* spans, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += spans[i].size;
    struct stat st {};
    int err = ::fstat(fd_, &st) == 0 ? 0 : errno;
    if (err == 0) {
        err = S_ISREG(st.st_mode) ? replaceRegular(spans, count, total, static_cast<std::uint64_t>(st.st_size))
                                  : writeSpans(fd_, spans, count, false);
    }
    // Where a file system reports a failed write only when the file is
    // closed, close reports it.
    const int closed = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    if (err == 0) err = closed;
    if (err != 0 && created_) ::unlink(path_.c_str());
    return err;
}

int OutFile::replaceRegular(const ByteSpan* spans, std::size_t count, std::uint64_t total, std::uint64_t old_size) {
    if (total > 0) {
        int err = reserve(fd_, total);
        if (err == EOPNOTSUPP || err == ENOSYS) err = 0;
        // The file-size limit refuses any write that ends past it, also inside
        // the old length, and the reservation does not check it there: the
        // last byte goes first, so a refusal comes before any other byte moved.
        if (err == 0) err = writeLastByte(fd_, spans, count, total);
        if (err != 0) {
            // A reservation that stopped part way may have grown the file.
            cutTo(fd_, old_size);
            return err;
        }
    }
    if (const int err = writeSpans(fd_, spans, count, true)) return err;
    return total < old_size ? cutTo(fd_, total) : 0;
}

}  // namespace duziv::detail
