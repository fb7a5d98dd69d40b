#pragma once
// A file written whole or not at all: at every instant, whatever happens to
// the process, a reader of the path finds the old contents whole or the new
// contents whole.
//
// The target is first opened for writing as it is, without being cut: what
// cannot be opened that way (a missing folder, a folder, a read-only file, no
// permission) is not written at all, and the caller says so its own way. A
// missing file needs a folder that takes a new file.
//
// A regular file is then replaced: a new file is written in the target's own
// folder (unnamed where the file system allows it, else under a hidden name
// that says it is this library's, see kTempMarker), given the old file's mode,
// owner and group, flushed to the disk, renamed over the target, and the
// folder flushed. A symbolic link is followed: the file it leads to is
// replaced, and the link stays. Extended attributes and ACLs are not carried
// over.
//
// The file is written in place instead, as a stream or from offset 0 on,
// wherever a new file would change what callers see: a file with more than
// one name (a rename would part them), a pipe or device, a folder that takes
// no new file or refuses the rename (a sticky one), an owner or group this
// process cannot give a new file. In place, room for the new contents is
// reserved first and the last byte written before the others, so that the
// file-size limit and a full disk refuse before old bytes change where the
// file system can tell; a failing disk is caught only after.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "system/interruption.hpp"

namespace duziv::detail {

// Part of every temporary name, so that a file left by a killed process says
// whose it is: ".<target>.duziv-save-<random>".
constexpr char kTempMarker[] = ".duziv-save-";

struct ByteSpan {
    const std::uint8_t* data;
    std::size_t size;
};

class OutFile {
public:
    // Checks that path can be written (see above); isOpen() says whether it can.
    explicit OutFile(std::string path, Interruption* interruption = nullptr);
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    bool isOpen() const { return fd_ >= 0 || creatable_; }
    // The new file and its folder are not flushed to the disk: the result is
    // still whole or absent whatever happens to the process, not to the
    // machine. For a caller that flushes many files at once afterwards.
    void skipFlushes() { durable_ = false; }

    // Makes the spans, in order, the whole contents of the file. Returns 0, or
    // the error number of the first failure, the old file then being as it
    // was (in place: up to the limits above); EINTR when the interruption
    // said stop. No temporary file stays behind.
    int replaceContents(const ByteSpan* spans, std::size_t count);

    // replaceContents in steps, so that many files can be flushed together:
    // stage writes the new file and leaves it unpublished (a save in place is
    // done at once, and leaves nothing staged); startFlush and flushStaged
    // take it to the disk; publish renames it over the target, handed the
    // same spans again for the ways that need them. A staged file never
    // published is removed with the OutFile, and the target stays as it was.
    int stage(const ByteSpan* spans, std::size_t count);
    bool staged() const { return staged_fd_ >= 0; }
    void startFlush();
    int flushStaged();
    int publish(const ByteSpan* spans, std::size_t count, bool flush_folder);
    // The target's folder, open, or -1 (written in place, or not found).
    int folderFd() const { return folder_fd_; }

private:
    // Where a replacing save goes: the file the path leads to, by folder and name.
    bool findTarget();
    int stageNewFile(const ByteSpan* spans, std::size_t count, bool named_only, bool& in_place);
    void discardStaged();
    // Whether the path still leads to the file that was opened.
    bool pathLeadsToOpened() const;
    // 0, or the error number: the new file fd takes the old one's owner and mode.
    int takeOwnerAndMode(int fd) const;
    // Gives the unnamed file fd a temporary name in the folder; false when none could be made.
    bool nameUnnamed(int fd, std::string& named) const;
    // 0, or the error number: fd closed, and the file named renamed over the target.
    int renameOver(int fd, const std::string& named, bool& in_place, bool flush_folder);
    int replaceInPlace(const ByteSpan* spans, std::size_t count);

    std::string path_;
    Interruption* interruption_;
    int fd_ = -1;             // the target, opened for writing; -1 when it is missing
    bool creatable_ = false;  // missing, in a folder that takes a new file
    struct stat st_ {};       // the target's, when fd_ is open
    std::string folder_;      // the target's folder and name once found
    std::string name_;
    int folder_fd_ = -1;
    int temp_fd_ = -1;        // a new file made ready, named temp_name_ unless unnamed
    std::string temp_name_;
    int staged_fd_ = -1;      // the new file, written whole, not yet published
    std::string staged_name_; // its temporary name, empty while unnamed
    bool staged_flushed_ = false;
    bool durable_ = true;
};

// A whole file written a chunk at a time, under OutFile's rule: the stream
// opens its OutFile at once (so what cannot be written is refused before any
// chunk), the chunks go to an unnamed scratch file as they come (in the
// target's folder where it takes one, else under TMPDIR), so the output is
// never held in memory, and commit hands the scratch file's bytes to that
// OutFile. Until commit the target is untouched; abort, or a stream destroyed
// uncommitted, leaves it as it was.
class OutStream {
public:
    explicit OutStream(std::string path, Interruption* interruption = nullptr);
    ~OutStream();
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;

    // Whether the target can be written; 0 when so, else the error number of
    // what refused it.
    int openError() const { return open_error_; }

    // 0, or the error number; after an error the stream only aborts.
    int write(const std::uint8_t* data, std::size_t size);
    // Makes what was written the file's whole contents; 0, or the error
    // number, the old file then being as OutFile leaves it.
    int commit();
    // commit in OutFile's steps, for files flushed together: stage ends the
    // writing (a save in place is done then, and the stream finished);
    // publish makes a staged file the target's contents.
    int stage();
    bool staged() const { return staged_; }
    void startFlush();
    int flushStaged();
    int publish(bool flush_folder);
    int folderFd() const;
    void abort() noexcept;
    bool finished() const { return finished_; }
    std::uint64_t size() const { return size_; }
    void skipFlushes() {
        if (out_) out_->skipFlushes();
    }

private:
    // Maps what was written and hands it to step; the stream ends after the
    // last step, or after any that fails.
    template <typename Step>
    int handOver(const Step& step, bool last);

    std::string path_;
    Interruption* interruption_;
    std::unique_ptr<OutFile> out_;
    int open_error_ = 0;
    int scratch_fd_ = -1;
    std::uint64_t size_ = 0;
    bool finished_ = false;
    bool staged_ = false;
};

}  // namespace duziv::detail
