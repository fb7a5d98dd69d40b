#pragma once
// Where a load's data ended: the bytes its records take by the layout in
// oxa_f.hpp, worked out from what the load read, against the bytes the data
// had. A file cut short reads as zeros past its end, and those zeros are
// records too (a row of block_count 0 is one byte), so the records read
// always take at least the file's bytes; they take more exactly when the
// file is cut short, and the first record that reaches past the end is where
// it was cut.
#include <cstddef>
#include <cstdint>

#include "base/byte_cursor.hpp"
#include "core/oxa_data.hpp"

namespace duziv::detail {

struct DataEnd {
    bool cut_short = false;
    std::uint64_t size = 0;  // bytes the data had, when cut short
    std::int64_t frame = -1;  // the frame record it ends inside; -1: inside the header
};

// `header_block`: the data opened with the magic.
DataEnd dataEnd(const OxaData& data, bool header_block, std::uint64_t size);

// Hands on what another supply gives, and keeps what a report of the load
// needs: the first four bytes, and the byte count once the data ran out.
class WatchedSupply final : public ByteSupply {
public:
    explicit WatchedSupply(ByteSupply& inner) : inner_(inner) {}

    void refill(const std::uint8_t*& pos, const std::uint8_t*& end, std::size_t want) override;
    void finish(const std::uint8_t* pos, const std::uint8_t* end) override { inner_.finish(pos, end); }
    bool knownLeft(const std::uint8_t* pos, const std::uint8_t* end, std::uint64_t& left) const override {
        return inner_.knownLeft(pos, end, left);
    }

    bool headerBlock() const { return magic_; }
    // The data ran out while a reader wanted more; size() is then all it had.
    bool ranOut() const { return ran_out_; }
    std::uint64_t size() const { return delivered_; }

private:
    ByteSupply& inner_;
    std::uint64_t delivered_ = 0;
    bool first_ = true;
    bool magic_ = false;
    bool ran_out_ = false;
};

}  // namespace duziv::detail
