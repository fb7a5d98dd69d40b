#pragma once
// The scene of an animation: its rendered frames placed by their offsets on
// one canvas. With a background frame, that frame lies under every other;
// shadow frames are drawn on it at the shadow alpha; each remaining frame is
// one frame of the scene, drawn over that backdrop (the backdrop alone is the
// one scene frame when no frame remains).
//
// Drawing a frame over the canvas blends each of its pixels over the pixel
// below ("over", in whole numbers):
//
//   src alpha 0:   the canvas pixel stays
//   otherwise:     blend = dst.a * (255 - src.a)
//                  out_a255 = src.a * 255 + blend
//                  k1 = src.a * 255 * 255 * 128 / out_a255 (floored), k2 = 255 * 128 - k1
//                  out.c = div255(src.c * k1 + dst.c * k2 + 128 * 128) / 128 (floored)
//                  out.a = div255(out_a255 + 128)
//   div255(v) = ((v >> 8) + v) >> 8
//
// A shadow frame's alpha is first scaled: a * shadow_alpha / 255, floored.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/frame_buffer.hpp"

namespace duziv::detail {

enum class FrameKind : std::uint8_t { kBackground, kShadow, kFrame };

// The first frame is the background when the header's flag byte is exactly 1
// (the load reads one extra record only then); otherwise its shadow bit decides.
FrameKind frameKind(std::size_t index, bool is_shadow, std::uint8_t background_flag);

// A caller's RGBA canvas, laid out as a frame's pixels are (RgbaRows in
// frame_buffer.hpp), whose top-left pixel stands at (left, top).
struct Canvas : RgbaRows<std::uint8_t> {
    std::int64_t left = 0;
    std::int64_t top = 0;
};

class Scene {
public:
    Scene(const std::vector<OxaFrameBufferObject>& frames, const std::vector<FrameKind>& kinds);

    // Scene frames: one per frame shown in turn, or the backdrop alone.
    std::size_t count() const { return order_.empty() ? 1 : order_.size(); }
    // The frame that scene frame `index` shows over the backdrop; -1 for none.
    std::int64_t shown(std::size_t index) const;
    // The box around every frame with pixels, left top right bottom; false
    // when none has any.
    bool box(std::int64_t out[4]) const;

    // Draws scene frame `index` over a cleared canvas; without `shown`, its
    // backdrop alone (the background frame and the shadows).
    void draw(const Canvas& canvas, std::size_t index, int shadow_alpha, bool shown = true) const;

private:
    const std::vector<OxaFrameBufferObject>& frames_;
    std::int64_t backdrop_ = -1;
    std::vector<std::size_t> shadows_;
    std::vector<std::size_t> order_;
};

// Draws one frame over the canvas at its offsets, cut at the canvas's edges,
// its alpha scaled by alpha/255 first.
void drawOver(const Canvas& canvas, const OxaFrameBufferObject& frame, int alpha);

}  // namespace duziv::detail
