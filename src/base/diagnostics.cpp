/*
 * Each errorLine overload builds one line, as a prefix followed by a string or by a number's
 * decimal text, and hands it to an ErrorLines sink. The overloads that take no sink all send to a
 * single shared standard-error sink.
 */
#include "base/diagnostics.hpp"

#include <iostream>

namespace duziv::detail {

namespace {

// A path is written as its bytes, whatever they are.
class StandardErrorLines final : public ErrorLines {
public:
    // Flushing after every line keeps the lines in order on standard error and out before any
    // later abort.
    void add(const std::string& line) override { std::cerr << line << '\n' << std::flush; }
};

}  // namespace

ErrorLines& standardErrorLines() {
    // A function-local static is built on the first call, and every call after that returns the
    // same instance.
    static StandardErrorLines instance;
    return instance;
}

void errorLine(ErrorLines& lines, const char* text) { lines.add(text); }

void errorLine(ErrorLines& lines, const char* text, const std::string& value) { lines.add(text + value); }

void errorLine(ErrorLines& lines, const char* text, std::int64_t value) {
    lines.add(text + std::to_string(value));
}

void errorLine(ErrorLines& lines, const char* text, std::uint64_t value) {
    lines.add(text + std::to_string(value));
}

// For example, ("frame ", 3, " cut") produces the line "frame 3 cut".
void errorLine(ErrorLines& lines, const char* before, std::int64_t value, const char* after) {
    lines.add(before + std::to_string(value) + after);
}

void errorLine(const char* text) { errorLine(standardErrorLines(), text); }

void errorLine(const char* text, const std::string& value) { errorLine(standardErrorLines(), text, value); }

void errorLine(const char* text, std::int64_t value) { errorLine(standardErrorLines(), text, value); }

void errorLine(const char* text, std::uint64_t value) { errorLine(standardErrorLines(), text, value); }

void errorLine(const char* before, std::int64_t value, const char* after) {
    errorLine(standardErrorLines(), before, value, after);
}

}  // namespace duziv::detail
