#pragma once
// A read cursor over bytes in memory, or over a file fetched as the cursor
// needs it. It keeps the end-of-data rule of a byte stream exactly, in one
// function (claim): a read that reaches the end fills only the bytes that
// remain (the low-order ones, values being little-endian), every later read
// gets nothing, nothing throws, and bytes not filled keep their old value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/run_copy.hpp"

namespace duziv::detail {

// Where a cursor gets more bytes once those in memory run out (a file, in the
// system layer). The cursor's own rule decides what a short supply means.
class ByteSupply {
public:
    // Keeps the unread bytes [pos, end) and adds more until there are at least
    // `want` of them or the data ends; pos and end then frame the new window.
    // Earlier pointers into the window are invalid afterwards.
    virtual void refill(const std::uint8_t*& pos, const std::uint8_t*& end, std::size_t want) = 0;
    // The reader stopped at pos in the window that ends at end.
    virtual void finish(const std::uint8_t* pos, const std::uint8_t* end) = 0;
    // How many bytes follow pos, when that is known without reading them.
    virtual bool knownLeft(const std::uint8_t* pos, const std::uint8_t* end, std::uint64_t& left) const = 0;

protected:
    ~ByteSupply() = default;
};

class ByteCursor {
public:
    ByteCursor(const std::uint8_t* data, std::size_t size) : pos_(data), end_(data + size) {}
    // Reads from the file as far as the cursor goes and no further.
    explicit ByteCursor(ByteSupply& source) : source_(&source) {}
    ~ByteCursor() {
        if (source_) source_->finish(pos_, end_);
    }
    ByteCursor(const ByteCursor&) = delete;
    ByteCursor& operator=(const ByteCursor&) = delete;

    template <class T>
    void read(T& dst) {
        static_assert(std::is_integral<T>::value, "ByteCursor reads integers");
        if (remaining() >= sizeof(T)) {
            dst = static_cast<T>(loadLittle<T>(pos_, sizeof(T)));
            pos_ += sizeof(T);
            return;
        }
        // Short read: only the low-order bytes that arrived change.
        const std::size_t got = claim(sizeof(T));
        using U = std::make_unsigned_t<T>;
        U value = static_cast<U>(dst);
        for (std::size_t i = 0; i < got; ++i) {
            value = static_cast<U>(value & ~(U(0xFF) << (8 * i)));
            value = static_cast<U>(value | (U(pos_[i]) << (8 * i)));
        }
        dst = static_cast<T>(value);
        pos_ += got;
    }

    // Copies up to n bytes; returns how many were copied.
    std::size_t readBytes(std::uint8_t* dst, std::size_t n) {
        const std::size_t got = remaining() >= n ? n : claim(n);
        copyRunBytes(dst, pos_, got);
        pos_ += got;
        return got;
    }

    // The next n bytes where they lie, under the end-of-data rule of a read:
    // points `bytes` at them and returns how many there are. They stay valid
    // until the cursor is next used.
    std::size_t take(std::size_t n, const std::uint8_t*& bytes) {
        const std::size_t got = remaining() >= n ? n : claim(n);
        bytes = pos_;
        pos_ += got;
        return got;
    }

    // Skips n bytes under the same end-of-data rule as a read.
    void skip(std::size_t n) {
        while (n != 0) {
            const std::size_t step = n < kStep ? n : kStep;
            const std::size_t got = claim(step);
            pos_ += got;
            n -= got;
            if (got < step) return;
        }
    }

    // Reads a text field of n bytes; returns its bytes up to the first zero,
    // or all of them when it has none, as far as the data goes. A stream can
    // back a declared length of gigabytes, so the text is charged as it grows
    // (budget.charge(bytes, what) throws to refuse).
    template <class Budget>
    std::string readText(std::size_t n, Budget& budget, const char* what) {
        std::string text;
        while (n != 0) {
            const std::size_t step = n < kStep ? n : kStep;
            const std::size_t got = claim(step);
            const void* zero = got != 0 ? std::memchr(pos_, 0, got) : nullptr;
            const std::size_t len = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - pos_) : got;
            if (text.size() + len > text.capacity()) {
                // Growth holds the old and the new block at once: both count.
                const std::size_t grown = std::max(text.size() + len, 2 * text.capacity());
                budget.charge(grown, what);
                text.reserve(grown);
            }
            text.append(reinterpret_cast<const char*>(pos_), len);
            pos_ += got;
            n -= got;
            if (zero) {
                skip(n);
                return text;
            }
            if (got < step) return text;
        }
        return text;
    }

    // How many of the next n bytes exist, at most n; nothing is consumed, and a
    // file is read ahead that far. Callers bound n by what they may allocate.
    std::size_t available(std::size_t n) {
        if (exhausted_) return 0;
        if (remaining() < n && source_) source_->refill(pos_, end_, n);
        return remaining() < n ? remaining() : n;
    }

    // How many bytes are left, where that is known without reading them:
    // bytes in memory, or a regular file that states its size.
    bool knownRemaining(std::uint64_t& left) const {
        if (exhausted_ || !source_) {
            left = remaining();
            return true;
        }
        return source_->knownLeft(pos_, end_, left);
    }

    // Whether the next n bytes exist and equal these; nothing is consumed.
    bool nextBytesEqual(const void* bytes, std::size_t n) {
        return available(n) == n && std::memcmp(pos_, bytes, n) == 0;
    }

private:
    // Files are read, and text fields scanned, this much at a time at most.
    static constexpr std::size_t kStep = std::size_t{64} << 10;

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    // The end-of-data rule: how many of the next n bytes a read gets. Fewer
    // than n means the data ended inside them; every later read gets nothing.
    std::size_t claim(std::size_t n) {
        if (exhausted_) return 0;
        if (remaining() < n && source_) source_->refill(pos_, end_, n);
        if (remaining() >= n) return n;
        exhausted_ = true;
        return remaining();
    }

    template <class T>
    static std::make_unsigned_t<T> loadLittle(const std::uint8_t* p, std::size_t n) {
        using U = std::make_unsigned_t<T>;
        U v = 0;
        for (std::size_t i = 0; i < n; ++i) v = static_cast<U>(v | (U(p[i]) << (8 * i)));
        return v;
    }

    const std::uint8_t* pos_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    ByteSupply* source_ = nullptr;
    bool exhausted_ = false;
};

}  // namespace duziv::detail
