#include "system/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace duziv::detail {

namespace {
// A regular file is read this much at a time: large enough that the calls
// cost nothing next to parsing, small enough to stay in cache while parsed.
constexpr std::size_t kChunk = std::size_t{256} << 10;
constexpr std::size_t kSmallest = 4096;
// The first window a stream gets; it grows only as its data arrives.
constexpr std::size_t kStreamWindow = std::size_t{64} << 10;
}  // namespace

FileSource::FileSource(const std::string& path, Interruption* interruption) : interruption_(interruption) {
    // Opening a pipe waits for its writer.
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR && retryAfterSignal(interruption_));
    if (fd_ < 0) return;
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    stream_ = !known || !S_ISREG(st.st_mode);
    // A small file comes in one read into a window of its own size.
    const auto size = static_cast<std::size_t>(stream_ ? 0 : st.st_size);
    size_ = size;
    chunk_ = stream_ ? kStreamWindow : std::min(kChunk, std::max(size + 1, kSmallest));
    if (known && S_ISFIFO(st.st_mode) && ::pipe2(peek_, O_CLOEXEC) != 0) peek_[0] = peek_[1] = -1;
}

FileSource::~FileSource() {
    stopPeeking();
    if (fd_ >= 0) ::close(fd_);
}

void FileSource::refill(const std::uint8_t*& pos, const std::uint8_t*& end, std::size_t want) {
    std::size_t have = static_cast<std::size_t>(end - pos);
    if (have >= want || ended_) return;
    if (have != 0 && pos != window_.get()) std::memmove(window_.get(), pos, have);
    const std::size_t target = stream_ ? want : std::max(want, chunk_);
    while (have < want && !ended_) {
        // The window grows with what arrives, not with what was asked for:
        // a long look-ahead into a short stream allocates little.
        if (have == capacity_) reserve(have, std::max(chunk_, std::min(target, capacity_ * 2)));
        have += fetch(window_.get() + have, capacity_ - have, want - have);
    }
    pos = window_.get();
    end = pos + have;
}

void FileSource::finish(const std::uint8_t* pos, const std::uint8_t* end) {
    const auto unread = static_cast<std::size_t>(end - pos);
    if (undrained_ > unread) drain(undrained_ - unread);
    undrained_ = 0;
}

void FileSource::reserve(std::size_t have, std::size_t capacity) {
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
    if (have != 0) std::memcpy(bigger.get(), window_.get(), have);
    window_ = std::move(bigger);
    capacity_ = capacity;
}

// Adds up to `room` bytes at dst; a stream that cannot be looked at ahead is
// read no further than the `needed` bytes.
std::size_t FileSource::fetch(std::uint8_t* dst, std::size_t room, std::size_t needed) {
    // Stopped while another file of the same call was read: this one ends too.
    if (interruption_ && interruption_->stopped()) {
        ended_ = true;
        return 0;
    }
    if (peek_[0] >= 0) {
        const std::size_t got = peek(dst, room);
        if (got != 0 || ended_) return got;
    }
    const std::size_t got = readSome(fd_, dst, stream_ ? std::min(room, needed) : room);
    if (got == 0) ended_ = true;
    taken_ += got;
    return got;
}

bool FileSource::knownLeft(const std::uint8_t* pos, const std::uint8_t* end, std::uint64_t& left) const {
    if (stream_ || size_ == 0) return false;
    left = static_cast<std::uint64_t>(end - pos);
    if (!ended_ && size_ > taken_) left += size_ - taken_;
    return true;
}

// Copies up to `room` bytes that the pipe holds without taking them, after
// taking those that earlier look-aheads copied (the reader needs them all).
std::size_t FileSource::peek(std::uint8_t* dst, std::size_t room) {
    drain(undrained_);
    undrained_ = 0;
    for (;;) {
        const ssize_t copied = ::tee(fd_, peek_[1], room, 0);
        if (copied < 0 && errno == EINTR) {
            if (retryAfterSignal(interruption_)) continue;
            ended_ = true;
            return 0;
        }
        if (copied == 0) ended_ = true;
        if (copied < 0) stopPeeking();  // tee refused this pipe: read it exactly instead
        if (copied <= 0) return 0;
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(copied)) {
            const std::size_t part = readSome(peek_[0], dst + got, static_cast<std::size_t>(copied) - got);
            if (part == 0) {
                // Our own pipe failed: what is left in it would pass for new
                // data at the next look-ahead, so the file is read exactly.
                stopPeeking();
                break;
            }
            got += part;
        }
        undrained_ = got;
        return got;
    }
}

void FileSource::drain(std::size_t n) {
    std::uint8_t scratch[4096];
    while (n != 0) {
        const std::size_t got = readSome(fd_, scratch, std::min(n, sizeof scratch));
        if (got == 0) return;
        n -= got;
    }
}

void FileSource::stopPeeking() {
    for (int& fd : peek_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// One read; 0 for the end of the data, for any failure and for a stop after
// a signal alike.
std::size_t FileSource::readSome(int fd, std::uint8_t* dst, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, dst, n);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got < 0 && errno == EINTR && retryAfterSignal(interruption_)) continue;
        return 0;
    }
}

}  // namespace duziv::detail
