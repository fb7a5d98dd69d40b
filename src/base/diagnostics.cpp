#include "base/diagnostics.hpp"

#include <iostream>

namespace duziv::detail {

void errorLine(const char* text) {
    std::cerr << text << '\n' << std::flush;
}

void errorLine(const char* text, const std::string& value) {
    std::cerr << text << value << '\n' << std::flush;
}

void errorLine(const char* text, std::int64_t value) {
    std::cerr << text << value << '\n' << std::flush;
}

void errorLine(const char* text, std::uint64_t value) {
    std::cerr << text << value << '\n' << std::flush;
}

void errorLine(const char* before, std::int64_t value, const char* after) {
    std::cerr << before << value << after << '\n' << std::flush;
}

}  // namespace duziv::detail
