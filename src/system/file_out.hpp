#pragma once
// A file written whole, in place, so that a write that fails leaves what was
// there before.
//
// The file is opened without being cut. For a regular file, room for the new
// contents is reserved first, and the last byte is written in its place
// before the others, which puts the file-size limit to the test; only then are
// the old bytes overwritten from offset 0 and the file cut to the new length.
// A failure up to that point leaves the old bytes as they were. Writing in
// place keeps the file's identity: a symbolic link still leads to it, other
// hard links see the new contents, and its mode, owner and extended attributes
// stay. A pipe or device is written in order, as a stream.
//
// Where the file system cannot reserve room, the size limit still refuses
// first, but running out of space part way through the write is caught only
// after old bytes are gone; so is a failing disk on any file system, and
// running out of space on one that copies every block it overwrites.
#include <cstddef>
#include <cstdint>
#include <string>

namespace duziv::detail {

struct ByteSpan {
    const std::uint8_t* data;
    std::size_t size;
};

class OutFile {
public:
    // Opens path for writing, creating it when it does not exist.
    explicit OutFile(std::string path);
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Makes the spans, in order, the whole contents of the file and closes it.
    // Returns 0, or the error number of the first failure; a file that this
    // object created is removed again after a failure.
    int replaceContents(const ByteSpan* spans, std::size_t count);

private:
    int replaceRegular(const ByteSpan* spans, std::size_t count, std::uint64_t total, std::uint64_t old_size);

    std::string path_;
    int fd_ = -1;
    bool created_ = false;
};

}  // namespace duziv::detail
