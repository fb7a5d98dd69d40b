#pragma once
// Copies short byte runs: a run's palette indices (at most 255 bytes), a
// palette record. Correct for any length.
//
// A plain memcpy whose length the compiler can bound below 256, as a run's
// colour count is, gets expanded inline as `rep movs`, several times slower
// for these short lengths than a few vector moves. Fixed-size copies, the
// last one overlapping, read and write exactly the n bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace duziv::detail {

inline void copyRunBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    if (n >= 16) {
        for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, src + i, 16);
        std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

}  // namespace duziv::detail
