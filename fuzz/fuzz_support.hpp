#pragma once
// Small helpers shared by the fuzz targets: a private scratch folder, whole-file
// reads and writes, and a check that aborts with a readable reason.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace duziv::fuzz {

namespace fs = std::filesystem;

[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s %s\n", file, line, what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_REQUIRE(cond, detail)                                                  \
    do {                                                                            \
        if (!(cond)) ::duziv::fuzz::fail(__FILE__, __LINE__, #cond, (detail));      \
    } while (0)

// A folder of its own under the system's temporary directory (TMPDIR is
// honoured), removed again when the process exits normally.
class ScratchDir {
public:
    explicit ScratchDir(const char* stem) {
        std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = fs::canonical(pattern);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    FUZZ_REQUIRE(in.good() || bytes.empty(), path.string());
    return bytes;
}

inline void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    FUZZ_REQUIRE(out.good(), path.string());
}

}  // namespace duziv::fuzz
