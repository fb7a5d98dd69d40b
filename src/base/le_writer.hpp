#pragma once
// Little-endian fields into a buffer that already has room for them: the
// writing counterpart of the byte cursor, without its bounds, because every
// caller sizes the buffer from the fields it is about to write.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/run_copy.hpp"

namespace duziv::detail {

class LeWriter {
public:
    explicit LeWriter(std::uint8_t* out) : pos_(out) {}

    template <class T>
    void write(T value) {
        using U = std::make_unsigned_t<T>;
        const U v = static_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) pos_[i] = static_cast<std::uint8_t>(v >> (8 * i));
        pos_ += sizeof(T);
    }
    void bytes(const std::uint8_t* p, std::size_t n) {
        if (n) std::memcpy(pos_, p, n);
        pos_ += n;
    }
    // For a run's palette indices: short copies, see run_copy.hpp.
    void runBytes(const std::uint8_t* p, std::size_t n) {
        copyRunBytes(pos_, p, n);
        pos_ += n;
    }
    const std::uint8_t* position() const { return pos_; }

private:
    std::uint8_t* pos_;
};

}  // namespace duziv::detail
