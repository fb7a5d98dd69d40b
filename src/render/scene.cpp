/*
 * Composes an animation's rendered frames into scene frames on a caller's canvas. The constructor
 * sorts frame indices by kind once: the backdrop, shadows and shown frames. draw clears the
 * canvas, then layers the backdrop at full alpha, every shadow at shadow_alpha, and the one shown
 * frame. Each layer passes through drawOver, which clips it to the canvas and blends pixel by
 * pixel. Scene holds a reference to the caller's frame vector, so that vector must outlive it and
 * stay unchanged.
 */
#include "render/scene.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace duziv::detail {

namespace {

// k1 and k2 are fixed point with 7 fractional bits, so 255 * 128 stands for a weight of 1.
constexpr std::uint32_t kPrecision = 7;

// Approximates v / 255, e.g. 65025 + 128 = 65153 gives (254 + 65153) >> 8 = 255.
std::uint32_t div255(std::uint32_t v) { return ((v >> 8) + v) >> 8; }

// The "over" rule of scene.hpp for one pixel.
void blendPixel(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t src_alpha) {
    if (src_alpha == 0) return;
    const std::uint32_t blend = dst[3] * (255 - src_alpha);
    const std::uint32_t out_a255 = src_alpha * 255 + blend;
    // An opaque source gives blend 0, out_a255 65025 and k1 32640, k2 0, so its colour is copied.
    // The largest numerator, 255^3 * 128, still fits in 32 bits.
    const std::uint32_t k1 = src_alpha * 255 * 255 * (1u << kPrecision) / out_a255;
    const std::uint32_t k2 = 255 * (1u << kPrecision) - k1;
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t v = src[c] * k1 + dst[c] * k2;
        dst[c] = static_cast<std::uint8_t>(div255(v + (0x80u << kPrecision)) >> kPrecision);
    }
    dst[3] = static_cast<std::uint8_t>(div255(out_a255 + 0x80));
}

}  // namespace

FrameKind frameKind(std::size_t index, bool is_shadow, std::uint8_t background_flag) {
    if (index == 0 && background_flag == 1) return FrameKind::kBackground;
    return is_shadow ? FrameKind::kShadow : FrameKind::kFrame;
}

Scene::Scene(const std::vector<OxaFrameBufferObject>& frames, const std::vector<FrameKind>& kinds) : frames_(frames) {
    if (kinds.size() != frames.size()) throw std::invalid_argument("a kind for every frame");
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        switch (kinds[i]) {
            case FrameKind::kBackground:
                // Only the first background-kind frame becomes the backdrop; later ones are never
                // drawn.
                if (backdrop_ < 0) backdrop_ = static_cast<std::int64_t>(i);
                break;
            case FrameKind::kShadow:
                shadows_.push_back(i);
                break;
            case FrameKind::kFrame:
                order_.push_back(i);
                break;
        }
    }
}

std::int64_t Scene::shown(std::size_t index) const {
    // Past the end of order_, at() throws std::out_of_range.
    return order_.empty() ? -1 : static_cast<std::int64_t>(order_.at(index));
}

bool Scene::box(std::int64_t out[4]) const {
    bool any = false;
    for (const OxaFrameBufferObject& f : frames_) {
        // Empty frames are skipped so their offsets do not stretch the box.
        if (f.width == 0 || f.height == 0) continue;
        const std::int64_t l = f.offset_x, t = f.offset_y, r = l + f.width, b = t + f.height;
        if (!any) {
            out[0] = l, out[1] = t, out[2] = r, out[3] = b;
            any = true;
            continue;
        }
        out[0] = std::min(out[0], l), out[1] = std::min(out[1], t);
        out[2] = std::max(out[2], r), out[3] = std::max(out[3], b);
    }
    return any;
}

void Scene::draw(const Canvas& canvas, std::size_t index, int shadow_alpha, bool with_shown) const {
    if (index >= count()) throw std::out_of_range("no such scene frame");
    for (std::int64_t y = 0; y < canvas.height; ++y) {
        // Rows are cleared one by one because the canvas stride may exceed width * 4.
        std::memset(canvas.at(0, y), 0, static_cast<std::size_t>(canvas.width * kPixelBytes));
    }
    if (backdrop_ >= 0) drawOver(canvas, frames_[static_cast<std::size_t>(backdrop_)], 255);
    for (std::size_t s : shadows_) drawOver(canvas, frames_[s], shadow_alpha);
    const std::int64_t shown_frame = with_shown ? shown(index) : -1;
    if (shown_frame >= 0) drawOver(canvas, frames_[static_cast<std::size_t>(shown_frame)], 255);
}

void drawOver(const Canvas& canvas, const OxaFrameBufferObject& frame, int alpha) {
    const std::int64_t fx = std::int64_t{frame.offset_x} - canvas.left;
    const std::int64_t fy = std::int64_t{frame.offset_y} - canvas.top;
    // Offset -3 on a 10-wide canvas gives x0 0, x1 7, reading from source column 3. A frame fully
    // outside leaves x1 <= x0, so nothing is drawn.
    const std::int64_t x0 = std::max<std::int64_t>(fx, 0), y0 = std::max<std::int64_t>(fy, 0);
    const std::int64_t x1 = std::min<std::int64_t>(fx + frame.width, canvas.width);
    const std::int64_t y1 = std::min<std::int64_t>(fy + frame.height, canvas.height);
    const auto a = static_cast<std::uint32_t>(std::clamp(alpha, 0, 255));
    const RgbaRows<const std::uint8_t> source = frame.rows();
    for (std::int64_t y = y0; y < y1; ++y) {
        std::uint8_t* dst = canvas.at(x0, y);
        const std::uint8_t* src = source.at(x0 - fx, y - fy);
        for (std::int64_t x = x0; x < x1; ++x, dst += kPixelBytes, src += kPixelBytes) {
            // Scaled alpha is floored, e.g. 200 * 128 / 255 = 100.
            blendPixel(dst, src, a == 255 ? src[3] : src[3] * a / 255);
        }
    }
}

}  // namespace duziv::detail
