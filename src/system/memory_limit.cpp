#include "system/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/size_error.hpp"

namespace duziv::detail {

namespace {

constexpr std::uint64_t kNoLimit = UINT64_MAX;

std::uint64_t roomUnder(std::uint64_t limit, std::uint64_t used) { return used < limit ? limit - used : 0; }

// The first number in a file ("max" and anything else not a number: none).
bool readNumber(const std::string& path, std::uint64_t& value) {
    std::ifstream in(path);
    return static_cast<bool>(in >> value);
}

// The number after `key` in a "Key:   value unit" file such as meminfo, in kB.
bool readKilobytes(const std::string& path, const std::string& key, std::uint64_t& bytes) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::istringstream fields(line.substr(key.size()));
        std::uint64_t kb = 0;
        if (!(fields >> kb)) return false;
        bytes = kb * 1024;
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
    std::ifstream in(files.proc + "/self/cgroup");
    std::string line;
    std::uint64_t room = kNoLimit;
    while (std::getline(in, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first == std::string::npos ? first : first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        std::string path = line.substr(second + 1);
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
