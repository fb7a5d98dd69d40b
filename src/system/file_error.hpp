#pragma once
// Failures of the files a caller names: a path the operating system would read
// differently from the caller, and a write that did not complete.
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace duziv::detail {

// A file that was opened could not be written, flushed or closed. what() is
// the system's text for the error number; path() is the path as the caller
// gave it.
class FileWriteError : public std::runtime_error {
public:
    FileWriteError(int error_number, std::string path)
        : std::runtime_error(std::generic_category().message(error_number)),
          error_number_(error_number),
          path_(std::move(path)) {}
    int errorNumber() const noexcept { return error_number_; }
    const std::string& path() const noexcept { return path_; }

private:
    int error_number_;
    std::string path_;
};

// The system takes paths as C strings, which end at the first NUL: a path
// holding one would name another file ("x.pal\0.oxa" is "x.pal"). Refused as
// an invalid argument before anything is opened.
inline void refuseEmbeddedNul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

}  // namespace duziv::detail
