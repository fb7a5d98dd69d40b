#include "system/file_out.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace duziv::detail {

namespace {

constexpr int kWriteFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
// Linux moves at most this much per write call anyway.
constexpr std::size_t kMaxWrite = 0x7ffff000;
// Symbolic links followed at most, as the system itself does.
constexpr int kMaxLinkHops = 40;
// The target's name, cut to this many bytes, goes into a temporary name, which
// must stay within the 255 bytes a name may have.
constexpr std::size_t kNameKept = 200;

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
int writeSpans(int fd, const ByteSpan* spans, std::size_t count, bool positioned, Interruption* interruption) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = spans[i].data;
        std::size_t left = spans[i].size;
        while (left > 0) {
            const std::size_t ask = left < kMaxWrite ? left : kMaxWrite;
            const ssize_t n = positioned ? ::pwrite(fd, p, ask, static_cast<off_t>(at)) : ::write(fd, p, ask);
            if (n < 0) {
                if (errno == EINTR && retryAfterSignal(interruption)) continue;
                return errno;
            }
            if (n == 0) return EIO;  // no progress and no reason given
            // A pipe's write that a signal cut short returns what it moved.
            if (static_cast<std::size_t>(n) < ask && !retryAfterSignal(interruption)) return EINTR;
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

int flush(int fd, Interruption* interruption) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR || !retryAfterSignal(interruption)) return errno;
    }
    return 0;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name no other save picks: the process, the clock and a count; O_EXCL
// settles the rest.
std::string tempName(const std::string& target) {
    static unsigned counter = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char tail[64];
    std::snprintf(tail, sizeof tail, "%lx%lx%x", static_cast<unsigned long>(::getpid()),
                  static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(now.tv_sec) << 20), ++counter);
    return "." + target.substr(0, kNameKept) + kTempMarker + tail;
}

// A new file in the folder, unnamed where the file system allows it, else
// under a temporary name (then set in `named`). -1 with errno on failure.
int createTemp(int folder_fd, const std::string& target, mode_t mode, bool allow_unnamed, std::string& named) {
    named.clear();
#ifdef O_TMPFILE
    if (allow_unnamed) {
        const int fd = ::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        // Only a file system without unnamed files goes on to a named one.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
#else
    (void)allow_unnamed;
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = tempName(target);
        const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            named = std::move(name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// A rename refused for one of these leaves writing in place (a sticky folder,
// a file mounted over): the file is still there to be written.
bool renameRefusedHere(int err) { return err == EPERM || err == EACCES || err == EBUSY; }

}  // namespace

OutFile::OutFile(std::string path, Interruption* interruption) : path_(std::move(path)), interruption_(interruption) {
    // Opening a pipe waits for its reader.
    do {
        fd_ = ::open(path_.c_str(), kWriteFlags);
    } while (fd_ < 0 && errno == EINTR && retryAfterSignal(interruption_));
    if (fd_ >= 0) {
        if (::fstat(fd_, &st_) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return;
    }
    // Missing (or a link to a missing file): a folder that takes a new file
    // is enough. A missing folder or a loop of links is not.
    if (errno != ENOENT || !findTarget()) return;
    // The new file made to see is the one written.
    temp_fd_ = createTemp(folder_fd_, name_, 0666, true, temp_name_);
    creatable_ = temp_fd_ >= 0;
}

OutFile::~OutFile() {
    discardStaged();
    if (temp_fd_ >= 0) {
        if (!temp_name_.empty()) ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
        ::close(temp_fd_);
    }
    if (fd_ >= 0) ::close(fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

bool OutFile::findTarget() {
    std::string path = path_;
    for (int hops = 0; hops < kMaxLinkHops; ++hops) {
        struct stat ls {};
        if (::lstat(path.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) break;
        std::string to(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), &to[0], to.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return false;
        to.resize(static_cast<std::size_t>(n));
        path = to[0] == '/' ? to : folderOf(path) + "/" + to;
    }
    folder_ = folderOf(path);
    name_ = nameOf(path);
    if (name_.empty() || name_ == "." || name_ == "..") return false;
    folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be listed may still take files; it is then not flushed.
    if (folder_fd_ < 0 && errno == EACCES) folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder_fd_ >= 0;
}

int OutFile::replaceContents(const ByteSpan* spans, std::size_t count) {
    const int err = stage(spans, count);
    if (err != 0 || !staged()) return err;
    if (durable_) {
        if (const int flushed = flushStaged()) return flushed;
    }
    return publish(spans, count, durable_);
}

int OutFile::stage(const ByteSpan* spans, std::size_t count) {
    if (fd_ < 0 && !creatable_) return EBADF;
    const bool regular_alone = fd_ < 0 || (S_ISREG(st_.st_mode) && st_.st_nlink == 1);
    // Between the open and the save the path may have come to lead elsewhere:
    // the file that was opened is the one written, in place.
    if (regular_alone && (fd_ < 0 || (findTarget() && pathLeadsToOpened()))) {
        bool in_place = false;
        const int err = stageNewFile(spans, count, false, in_place);
        if (!in_place || fd_ < 0) return err;
    }
    return replaceInPlace(spans, count);
}

// The new file beside the old one, written whole and left unpublished in
// staged_fd_. in_place is set where the folder or the owner leaves writing in
// place as the way.
int OutFile::stageNewFile(const ByteSpan* spans, std::size_t count, bool named_only, bool& in_place) {
    const bool existing = fd_ >= 0;
    std::string named = std::move(temp_name_);
    int fd = std::exchange(temp_fd_, -1);
    if (fd >= 0 && named_only && named.empty()) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) fd = createTemp(folder_fd_, name_, existing ? 0600 : 0666, !named_only, named);
    if (fd < 0) {
        in_place = existing;
        return errno;
    }
    auto discard = [&](int err) {
        if (!named.empty()) ::unlinkat(folder_fd_, named.c_str(), 0);
        ::close(fd);
        return err;
    };
    if (existing) {
        if (int err = takeOwnerAndMode(fd)) {
            in_place = true;
            return discard(err);
        }
    }
    if (int err = writeSpans(fd, spans, count, true, interruption_)) return discard(err);
    staged_fd_ = fd;
    staged_name_ = std::move(named);
    staged_flushed_ = false;
    return 0;
}

void OutFile::startFlush() {
    // Writing back many files before waiting on any lets the file system
    // commit them together; without this call each flush commits alone.
    if (staged_fd_ >= 0) ::sync_file_range(staged_fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int OutFile::flushStaged() {
    if (staged_fd_ < 0) return 0;
    const int err = flush(staged_fd_, interruption_);
    if (err != 0) discardStaged();
    staged_flushed_ = err == 0;
    return err;
}

void OutFile::discardStaged() {
    if (staged_fd_ < 0) return;
    if (!staged_name_.empty()) ::unlinkat(folder_fd_, staged_name_.c_str(), 0);
    ::close(staged_fd_);
    staged_fd_ = -1;
    staged_name_.clear();
}

int OutFile::publish(const ByteSpan* spans, std::size_t count, bool flush_folder) {
    if (staged_fd_ < 0) return 0;
    const bool existing = fd_ >= 0;
    std::string named = staged_name_;
    if (named.empty() && !nameUnnamed(staged_fd_, named)) {
        // No /proc to link through: the same again under a name.
        const bool flushed = staged_flushed_;
        discardStaged();
        bool in_place = false;
        int err = stageNewFile(spans, count, true, in_place);
        if (err == 0 && flushed) err = flushStaged();
        if (err != 0 || staged_fd_ < 0) return in_place && existing ? replaceInPlace(spans, count) : err;
        named = staged_name_;
    }
    const int fd = std::exchange(staged_fd_, -1);
    staged_name_.clear();
    bool in_place = false;
    const int err = renameOver(fd, named, in_place, flush_folder);
    if (in_place && existing) return replaceInPlace(spans, count);
    return err;
}

// Between the open and the save the path may have come to lead elsewhere.
bool OutFile::pathLeadsToOpened() const {
    struct stat now {};
    return ::fstatat(folder_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st_.st_dev &&
           now.st_ino == st_.st_ino;
}

int OutFile::takeOwnerAndMode(int fd) const {
    struct stat mine {};
    const bool same_owner = ::fstat(fd, &mine) == 0 && mine.st_uid == st_.st_uid && mine.st_gid == st_.st_gid;
    // Owner first: a change of owner clears the set-id bits of the mode.
    if ((!same_owner && ::fchown(fd, st_.st_uid, st_.st_gid) != 0) || ::fchmod(fd, st_.st_mode & 07777) != 0) {
        return errno;
    }
    return 0;
}

// An unnamed file gets a temporary name first: linking cannot replace.
bool OutFile::nameUnnamed(int fd, std::string& named) const {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string link_name = tempName(name_);
        if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, link_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            named = std::move(link_name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

int OutFile::renameOver(int fd, const std::string& named, bool& in_place, bool flush_folder) {
    // Where a file system reports a failed write only when the file is
    // closed, close reports it.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlinkat(folder_fd_, named.c_str(), 0);
        return err;
    }
    if (::renameat(folder_fd_, named.c_str(), folder_fd_, name_.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(folder_fd_, named.c_str(), 0);
        in_place = renameRefusedHere(err);
        return err;
    }
    // The new file is in place whatever this says.
    if (flush_folder) ::fsync(folder_fd_);
    return 0;
}

int OutFile::replaceInPlace(const ByteSpan* spans, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += spans[i].size;
    int err = 0;
    if (!S_ISREG(st_.st_mode)) {
        err = writeSpans(fd_, spans, count, false, interruption_);
    } else if (total > 0) {
        const auto old_size = static_cast<std::uint64_t>(st_.st_size);
        err = reserve(fd_, total);
        if (err == EOPNOTSUPP || err == ENOSYS) err = 0;
        // The file-size limit refuses any write that ends past it, also inside
        // the old length, and the reservation does not check it there: the
        // last byte goes first, so a refusal comes before any other byte moved.
        if (err == 0) err = writeLastByte(fd_, spans, count, total);
        if (err != 0) {
            // A reservation that stopped part way may have grown the file.
            cutTo(fd_, old_size);
        } else {
            err = writeSpans(fd_, spans, count, true, interruption_);
            if (err == 0 && total < old_size) err = cutTo(fd_, total);
        }
    } else {
        err = cutTo(fd_, 0);
    }
    // Where a file system reports a failed write only when the file is
    // closed, close reports it.
    const int closed = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return err != 0 ? err : closed;
}

namespace {

// An unnamed file for the stream's chunks: beside the target, where its file
// system lies, else under TMPDIR or /tmp; where no file system there makes
// unnamed files, a named one removed at once. -1 with errno when none can be made.
int scratchFile(const std::string& target) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string elsewhere = tmp && *tmp ? tmp : "/tmp";
#ifdef O_TMPFILE
    for (const std::string& folder : {folderOf(target), elsewhere}) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
#endif
    std::string name = elsewhere + "/.duziv-stream-XXXXXX";
    const int fd = ::mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

OutStream::OutStream(std::string path, Interruption* interruption)
    : path_(std::move(path)), interruption_(interruption) {
    errno = 0;
    out_ = std::make_unique<OutFile>(path_, interruption_);
    if (!out_->isOpen()) {
        open_error_ = errno != 0 ? errno : EACCES;
        out_.reset();
        finished_ = true;
        return;
    }
    scratch_fd_ = scratchFile(path_);
    if (scratch_fd_ < 0) {
        open_error_ = errno;
        abort();
    }
}

OutStream::~OutStream() { abort(); }

void OutStream::abort() noexcept {
    if (scratch_fd_ >= 0) ::close(scratch_fd_);
    scratch_fd_ = -1;
    out_.reset();
    finished_ = true;
    staged_ = false;
}

int OutStream::write(const std::uint8_t* data, std::size_t size) {
    if (finished_ || staged_) return EBADF;
    const ByteSpan span{data, size};
    const int err = writeSpans(scratch_fd_, &span, 1, false, interruption_);
    if (err != 0) {
        abort();
        return err;
    }
    size_ += size;
    return 0;
}

int OutStream::commit() {
    if (finished_ || staged_) return EBADF;
    return handOver([this](const ByteSpan& span) { return out_->replaceContents(&span, span.size > 0 ? 1 : 0); },
                    true);
}

int OutStream::stage() {
    if (finished_ || staged_) return EBADF;
    const int err =
        handOver([this](const ByteSpan& span) { return out_->stage(&span, span.size > 0 ? 1 : 0); }, false);
    if (err == 0 && !finished_) {
        if (out_->staged()) {
            staged_ = true;
        } else {
            abort();  // written in place: nothing is left to publish
        }
    }
    return err;
}

void OutStream::startFlush() {
    if (staged_) out_->startFlush();
}

int OutStream::flushStaged() {
    if (!staged_) return 0;
    const int err = out_->flushStaged();
    if (err != 0) abort();
    return err;
}

int OutStream::publish(bool flush_folder) {
    if (!staged_) return finished_ ? 0 : EBADF;
    return handOver([&](const ByteSpan& span) { return out_->publish(&span, span.size > 0 ? 1 : 0, flush_folder); },
                    true);
}

int OutStream::folderFd() const { return staged_ ? out_->folderFd() : -1; }

template <typename Step>
int OutStream::handOver(const Step& step, bool last) {
    void* mapped = nullptr;
    if (size_ > 0) {
        mapped = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, scratch_fd_, 0);
        if (mapped == MAP_FAILED) {
            const int err = errno;
            abort();
            return err;
        }
    }
    const ByteSpan span{static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(size_)};
    const int err = step(span);
    if (mapped) ::munmap(mapped, static_cast<std::size_t>(size_));
    if (last || err != 0) abort();
    return err;
}

}  // namespace duziv::detail
