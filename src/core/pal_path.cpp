#include <filesystem>
#include <system_error>

#include "core/oxa_f.hpp"

namespace fs = std::filesystem;

// Tries location under the animation's directory, then under each directory
// above it, nearest first; purely lexical apart from one status query per level.
fs::path OxaF::resolvePalPath(const fs::path& animation_path, const fs::path& location,
                              duziv::detail::PaletteSearch* search) {
    fs::path dir = animation_path.parent_path();
    while (!dir.empty()) {
        const fs::path candidate = dir / location;
        if (search) search->trying(candidate.string());
        std::error_code ec;
        const fs::file_status st = fs::status(candidate, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            throw fs::filesystem_error("cannot query palette candidate", candidate, ec);
        }
        if (!ec && fs::exists(st)) {
            fs::path found = fs::canonical(candidate);
            if (search) search->found(found.string());
            return found;
        }
        fs::path up = dir.parent_path();
        if (up == dir) break;
        dir = std::move(up);
    }
    return {};
}
