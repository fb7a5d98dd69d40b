#pragma once
// A read cursor over bytes already in memory. It keeps the end-of-data rule of
// a byte stream exactly: a read that reaches the end fills only the bytes that
// remain (the low-order ones, values being little-endian), every later read
// gets nothing, nothing throws, and bytes not filled keep their old value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/run_copy.hpp"

namespace duziv::detail {

class ByteCursor {
public:
    ByteCursor(const std::uint8_t* data, std::size_t size) : pos_(data), end_(data + size) {}

    template <class T>
    void read(T& dst) {
        static_assert(std::is_integral<T>::value, "ByteCursor reads integers");
        if (exhausted_) return;
        const std::size_t avail = remaining();
        if (avail >= sizeof(T)) {
            dst = static_cast<T>(loadLittle<T>(pos_, sizeof(T)));
            pos_ += sizeof(T);
            return;
        }
        // Short read: only the low-order bytes that arrived change.
        using U = std::make_unsigned_t<T>;
        U value = static_cast<U>(dst);
        for (std::size_t i = 0; i < avail; ++i) {
            value = static_cast<U>(value & ~(U(0xFF) << (8 * i)));
            value = static_cast<U>(value | (U(pos_[i]) << (8 * i)));
        }
        dst = static_cast<T>(value);
        pos_ = end_;
        exhausted_ = true;
    }

    // Copies up to n bytes; returns how many were copied.
    std::size_t readBytes(std::uint8_t* dst, std::size_t n) {
        if (exhausted_) return 0;
        const std::size_t avail = remaining();
        const std::size_t take = n <= avail ? n : avail;
        copyRunBytes(dst, pos_, take);
        pos_ += take;
        if (take < n) exhausted_ = true;
        return take;
    }

    // Skips n bytes under the same end-of-data rule as a read.
    void skip(std::size_t n) {
        if (exhausted_) return;
        if (n <= remaining()) {
            pos_ += n;
        } else {
            pos_ = end_;
            exhausted_ = true;
        }
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
    bool exhausted() const { return exhausted_; }
    const std::uint8_t* position() const { return pos_; }

private:
    template <class T>
    static std::make_unsigned_t<T> loadLittle(const std::uint8_t* p, std::size_t n) {
        using U = std::make_unsigned_t<T>;
        U v = 0;
        for (std::size_t i = 0; i < n; ++i) v = static_cast<U>(v | (U(p[i]) << (8 * i)));
        return v;
    }

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    bool exhausted_ = false;
};

}  // namespace duziv::detail
