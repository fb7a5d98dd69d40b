#pragma once
// How much memory this process can still get, and a tally that refuses sizes
// a file declares before they are allocated beyond that.
#include <cstdint>
#include <string>

namespace duziv::detail {

// Where the limits are read from; a test points these at a fake tree.
struct MemoryFiles {
    std::string proc = "/proc";
    std::string cgroup = "/sys/fs/cgroup";
};

// The least of: physical memory; the room left under the memory limit of this
// process's cgroup and of each cgroup above it (v2 memory.max less
// memory.current, v1 memory.limit_in_bytes less memory.usage_in_bytes);
// MemAvailable; and the address space left under RLIMIT_AS. A source that
// cannot be read does not count.
std::uint64_t obtainableMemory(const MemoryFiles& files = MemoryFiles{});

// Counts what one load or render is about to allocate for sizes its input
// declares, and throws DeclaredSizeError before the allocation that this
// process cannot get. Totals below kUnmeasured pass without reading the
// limits, which costs more than loading a small file.
class MemoryBudget {
public:
    static constexpr std::uint64_t kUnmeasured = std::uint64_t{4} << 20;

    explicit MemoryBudget(const char* task) : task_(task) {}

    void charge(std::uint64_t bytes, const char* what) {
        spent_ = bytes < UINT64_MAX - spent_ ? spent_ + bytes : UINT64_MAX;
        if (spent_ > limit_) refuseBeyondRoom(what);
    }

    // How much more may be charged, for a caller about to charge `need`:
    // need itself while the total stays unmeasured.
    std::uint64_t room(std::uint64_t need);

private:
    void measure();
    void refuseBeyondRoom(const char* what);

    const char* task_;
    std::uint64_t spent_ = 0;
    std::uint64_t limit_ = kUnmeasured;
    bool measured_ = false;
};

}  // namespace duziv::detail
