#pragma once
// The in-memory form of one animation file. Plain records; all behaviour
// lives in OxaF and OxaFrameBuffer.
#include <cstdint>
#include <memory>
#include <vector>

#include "palette/pal_f.hpp"

struct OxaInfo {
    std::uint32_t speed = 0;
    std::uint32_t frame_count = 0;
};

struct OxaPixelBlock {
    std::uint8_t offset = 0;
    std::uint8_t color_count = 0;
    std::vector<std::uint8_t> colors;
};

struct OxaPixelSet {
    std::uint8_t block_count = 0;
    std::vector<OxaPixelBlock> blocks;
};

struct OxaFrame {
    std::uint32_t frame_size = 0;
    std::uint16_t height = 0;
    std::uint8_t is_shadow = 0;
    std::uint16_t width = 0;
    std::int16_t y_offset = 0;
    std::int16_t x_offset = 0;
    std::uint8_t unk1 = 0;
    std::uint8_t unk2 = 0;
    std::vector<OxaPixelSet> pixel_sets;
};

// The file's background byte, kept as stored (2 stays 2) while Python sees a bool.
struct FlagByte {
    std::uint8_t value = 0;
};

struct OxaData {
    OxaInfo info;
    std::vector<OxaFrame> frames;
    std::shared_ptr<PalF> palette = std::make_shared<PalF>();
    FlagByte has_background;
};
