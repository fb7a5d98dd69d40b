// Native pieces that Python cannot reach, driven by tests/test_native.py,
// which builds this file with the library's sources:
//
//   native_checks memory PROC_ROOT CGROUP_ROOT   prints what obtainableMemory()
//                                                makes of that tree
//   native_checks members SCRATCH_DIR            checks OxaF::hasMagic and
//                                                OxaFrameBuffer::setRGBA
//
// A failed check prints its reason and exits with status 1.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "system/memory_limit.hpp"
#include "core/oxa_f.hpp"
#include "render/frame_buffer.hpp"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    ++failures;
}

// hasMagic tells "FAXO" at the start of a stream, whatever follows or is
// missing, and leaves the stream readable from its first byte either way.
void checkHasMagic(const std::string& dir) {
    const struct {
        std::string bytes;
        bool magic;
    } cases[] = {{"FAXO", true},   {"FAXO\1\2\3", true}, {"", false},
                 {"FAX", false},   {"FAXA", false},      {std::string("\0FAXO", 5), false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir + "/magic" + std::to_string(n++);
        std::ofstream(path, std::ios::binary) << c.bytes;
        std::ifstream in(path, std::ios::binary);
        OxaF oxa;
        const std::string label = "hasMagic on " + std::to_string(c.bytes.size()) + " bytes";
        check(oxa.hasMagic(in) == c.magic, label);
        check(in.good() && in.tellg() == 0, label + ": stream rewound and clear");
        const int first = in.get();
        check(first == (c.bytes.empty() ? EOF : static_cast<unsigned char>(c.bytes[0])), label + ": first byte again");
    }
}

// setRGBA writes the low 8 bits of each channel to the four bytes at the
// position and nothing else.
void checkSetRGBA() {
    std::vector<std::uint8_t> buffer(12, 0xEE);
    OxaFrameBuffer::setRGBA(buffer, 4, 1, 0x102, -1, 0x7F);
    const std::vector<std::uint8_t> want = {0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 0xFF, 0x7F, 0xEE, 0xEE, 0xEE, 0xEE};
    check(buffer == want, "setRGBA writes bytes 4..7 only, low 8 bits of each value");
    OxaFrameBuffer::setRGBA(buffer, 8, 0, 0, 0, 255);
    check(buffer[8] == 0 && buffer[11] == 255 && buffer[7] == 0x7F, "setRGBA at the last pixel");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "memory" && argc == 4) {
        const duziv::detail::MemoryFiles files{argv[2], argv[3]};
        std::printf("%llu\n", static_cast<unsigned long long>(duziv::detail::obtainableMemory(files)));
        return 0;
    }
    if (mode == "members" && argc == 3) {
        checkHasMagic(argv[2]);
        checkSetRGBA();
        if (failures == 0) std::printf("ok\n");
        return failures == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: native_checks memory PROC_ROOT CGROUP_ROOT | members SCRATCH_DIR\n");
    return 2;
}
