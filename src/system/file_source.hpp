#pragma once
// The bytes of an open file, fetched only as a reader asks for them, so that
// a stream that never ends (/dev/zero), a file with a huge trailing hole or a
// pipe whose writer stays open costs only what the reader asks for.
//
// A regular file is read ahead in large chunks, since reading a file takes
// nothing from anyone. A stream gives up only the bytes the reader took: a
// pipe is looked at ahead (tee) and then drained as far as the reader went; a
// device or a pipe that cannot be looked at is read exactly as far as asked.
//
// A wait that a signal interrupts asks the caller's Interruption whether to go
// on (system/interruption.hpp); once told to stop, the file ends where it stands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_cursor.hpp"
#include "system/interruption.hpp"

namespace duziv::detail {

class FileSource final : public ByteSupply {
public:
    // Opens path for reading; isOpen() says whether that worked. Opening reads nothing.
    explicit FileSource(const std::string& path, Interruption* interruption = nullptr);
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Keeps the unread bytes [pos, end) and adds more until there are at least
    // `want` of them or the data ends; pos and end then frame the new window.
    // Earlier pointers into the window are invalid afterwards. The bytes from
    // pos on are taken to be read: a refill is asked for only by a reader
    // that needs all of them.
    void refill(const std::uint8_t*& pos, const std::uint8_t*& end, std::size_t want) override;

    // The reader stopped at pos in the window that ends at end: a pipe gives
    // up the bytes before pos and keeps the rest.
    void finish(const std::uint8_t* pos, const std::uint8_t* end) override;

    // How many bytes follow pos, when the file says so without being read: a
    // regular file that states a size. False for streams and for files that
    // state none (those under /proc say 0 whatever they hold).
    bool knownLeft(const std::uint8_t* pos, const std::uint8_t* end, std::uint64_t& left) const override;

private:
    void reserve(std::size_t have, std::size_t capacity);
    std::size_t fetch(std::uint8_t* dst, std::size_t room, std::size_t needed);
    std::size_t peek(std::uint8_t* dst, std::size_t room);
    std::size_t readSome(int fd, std::uint8_t* dst, std::size_t n);
    void drain(std::size_t n);
    void stopPeeking();

    int fd_ = -1;
    Interruption* interruption_ = nullptr;
    bool stream_ = true;  // gives up what is read: fetch no more than asked for
    bool ended_ = false;  // a read found the end, or failed: no more reads
    std::size_t chunk_ = 0;  // the least a window holds
    std::uint64_t size_ = 0;  // a regular file's stated size, 0 when it states none
    std::uint64_t taken_ = 0;  // bytes read from a regular file so far
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t capacity_ = 0;
    // A pipe's look-ahead: the private pipe tee copies into, and how many bytes
    // at the end of the window were copied but are still in the file's pipe.
    int peek_[2] = {-1, -1};
    std::size_t undrained_ = 0;
};

}  // namespace duziv::detail
