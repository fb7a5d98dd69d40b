#pragma once
#include <new>
#include <string>
#include <utility>

namespace duziv::detail {

// Refusal of a size that no file could back or no machine could hold. It is an
// allocation failure (Python sees MemoryError) that also says what was asked.
class DeclaredSizeError : public std::bad_alloc {
public:
    explicit DeclaredSizeError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace duziv::detail
