#include "system/memory_limit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "base/size_error.hpp"

namespace duziv::detail {

namespace {

constexpr std::uint64_t kNoLimit = UINT64_MAX;

std::uint64_t roomUnder(std::uint64_t limit, std::uint64_t used) { return used < limit ? limit - used : 0; }

// A small file read whole with open/read, no stream: these are read on every
// load that reaches the budget, and a stream's setup (locale, buffer) cost more
// than the read. Kernel files report no size, so it reads until end of file;
// the stack holds the common case and a longer file spills to the heap.
class FileText {
public:
    explicit FileText(const char* path) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::size_t size = 0;
        char* into = stack_;
        std::size_t capacity = sizeof stack_;
        for (;;) {
            if (size == capacity) {
                if (heap_.empty()) heap_.assign(stack_, size);
                heap_.resize(capacity * 2);
                capacity = heap_.size();
                into = &heap_[0];
            }
            const ssize_t got = ::read(fd, into + size, capacity - size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ::close(fd);
                return;
            }
            if (got == 0) break;
            size += static_cast<std::size_t>(got);
        }
        ::close(fd);
        text_ = std::string_view(heap_.empty() ? stack_ : heap_.data(), size);
        read_ = true;
    }
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;

    explicit operator bool() const { return read_; }
    std::string_view text() const { return text_; }

    // The next line of `rest` without its newline, taken off the front.
    static std::string_view nextLine(std::string_view& rest) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        return line;
    }

private:
    char stack_[4096];
    std::string heap_;
    std::string_view text_;
    bool read_ = false;
};

// A number at the front of `text` after blanks, as a stream reads one: digits
// up to the first other character; none, a sign or an overflow is no number.
bool parseNumber(std::string_view text, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    std::uint64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

// The first number in a file ("max" and anything else not a number: none).
bool readNumber(const std::string& path, std::uint64_t& value) {
    const FileText file(path.c_str());
    return file && parseNumber(file.text(), value);
}

// The number after `key` in a "Key:   value unit" file such as meminfo, in kB.
bool readKilobytes(const std::string& path, std::string_view key, std::uint64_t& bytes) {
    const FileText file(path.c_str());
    if (!file) return false;
    for (std::string_view rest = file.text(); !rest.empty();) {
        const std::string_view line = FileText::nextLine(rest);
        if (line.substr(0, key.size()) != key) continue;
        std::uint64_t kb = 0;
        if (!parseNumber(line.substr(key.size()), kb)) return false;
        bytes = kb <= UINT64_MAX / 1024 ? kb * 1024 : UINT64_MAX;
        return true;
    }
    return false;
}

// The least room left under a cgroup's limit, from `dir` up to `root`: a
// parent's limit binds its children too. Levels that are missing are skipped.
std::uint64_t cgroupRoom(const std::string& root, std::string dir, const char* limit_file, const char* usage_file) {
    std::uint64_t room = kNoLimit;
    for (;;) {
        std::uint64_t limit = 0;
        if (readNumber(root + dir + "/" + limit_file, limit)) {
            std::uint64_t used = 0;
            room = std::min(room, readNumber(root + dir + "/" + usage_file, used) ? roomUnder(limit, used) : limit);
        }
        if (dir.empty()) return room;
        dir.erase(dir.rfind('/'));
    }
}

// The cgroup rooms named by /proc/self/cgroup: "0::/path" for v2, and
// "N:controllers:/path" whose controllers include memory for v1.
std::uint64_t cgroupsRoom(const MemoryFiles& files) {
    const FileText file((files.proc + "/self/cgroup").c_str());
    std::uint64_t room = kNoLimit;
    if (!file) return room;
    for (std::string_view rest = file.text(); !rest.empty();) {
        const std::string_view line = FileText::nextLine(rest);
        const auto first = line.find(':');
        const auto second = line.find(':', first == std::string_view::npos ? first : first + 1);
        if (second == std::string_view::npos) continue;
        const std::string controllers = "," + std::string(line.substr(first + 1, second - first - 1)) + ",";
        std::string path(line.substr(second + 1));
        if (path.empty() || path[0] != '/') continue;
        if (path == "/") path.clear();
        if (controllers == ",,") {
            room = std::min(room, cgroupRoom(files.cgroup, path, "memory.max", "memory.current"));
        } else if (controllers.find(",memory,") != std::string::npos) {
            room = std::min(room, cgroupRoom(files.cgroup + "/memory", path, "memory.limit_in_bytes",
                                             "memory.usage_in_bytes"));
        }
    }
    return room;
}

std::uint64_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return kNoLimit;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Address space left under RLIMIT_AS, counting what the process maps now.
std::uint64_t addressSpaceRoom(const MemoryFiles& files) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
    std::uint64_t mapped = 0;
    readKilobytes(files.proc + "/self/status", "VmSize:", mapped);
    return roomUnder(limit.rlim_cur, mapped);
}

}  // namespace

std::uint64_t obtainableMemory(const MemoryFiles& files) {
    std::uint64_t room = std::min(physicalMemory(), cgroupsRoom(files));
    std::uint64_t available = 0;
    if (readKilobytes(files.proc + "/meminfo", "MemAvailable:", available)) room = std::min(room, available);
    return std::min(room, addressSpaceRoom(files));
}

std::uint64_t MemoryBudget::room(std::uint64_t need) {
    if (!measured_ && need <= kUnmeasured - std::min(spent_, kUnmeasured)) return need;
    if (!measured_) measure();
    return roomUnder(limit_, spent_);
}

void MemoryBudget::measure() {
    limit_ = obtainableMemory();
    measured_ = true;
}

void MemoryBudget::refuseBeyondRoom(const char* what) {
    if (!measured_) measure();
    if (spent_ <= limit_) return;
    throw DeclaredSizeError(std::string(task_) + " needs " + std::to_string(spent_) + " bytes of " + what +
                            ", more than the " + std::to_string(limit_) + " bytes of memory this process can get");
}

}  // namespace duziv::detail
