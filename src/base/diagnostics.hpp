#pragma once
// Every "ERROR: " line the library writes goes through these, so each line is
// whole and flushed before the caller sees the result.
#include <cstdint>
#include <string>

namespace duziv::detail {

void errorLine(const char* text);
void errorLine(const char* text, const std::string& value);
void errorLine(const char* text, std::int64_t value);
void errorLine(const char* text, std::uint64_t value);
void errorLine(const char* before, std::int64_t value, const char* after);

}  // namespace duziv::detail
