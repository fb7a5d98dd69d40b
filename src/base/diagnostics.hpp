#pragma once
// Every "ERROR: " line the library writes goes through these, so each line is
// whole and flushed before the caller sees the result.
//
// A call that may write lines takes the caller's ErrorLines, which decides
// where they go: the standard error stream unless the caller collects them.
#include <cstdint>
#include <string>

namespace duziv::detail {

class ErrorLines {
public:
    // One whole line, "ERROR: " included, without its newline.
    virtual void add(const std::string& line) = 0;

protected:
    ~ErrorLines() = default;
};

// Writes each line to stderr and flushes it, as the module always has.
ErrorLines& standardErrorLines();

void errorLine(ErrorLines& lines, const char* text);
void errorLine(ErrorLines& lines, const char* text, const std::string& value);
void errorLine(ErrorLines& lines, const char* text, std::int64_t value);
void errorLine(ErrorLines& lines, const char* text, std::uint64_t value);
void errorLine(ErrorLines& lines, const char* before, std::int64_t value, const char* after);

// The same lines on the standard error stream.
void errorLine(const char* text);
void errorLine(const char* text, const std::string& value);
void errorLine(const char* text, std::int64_t value);
void errorLine(const char* text, std::uint64_t value);
void errorLine(const char* before, std::int64_t value, const char* after);

}  // namespace duziv::detail
