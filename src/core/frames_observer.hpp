#pragma once
// Whoever hands out references into an animation's frames (the Python
// binding hands out views) must learn when those frames are rebuilt or
// cleared. Core knows nothing about its callers, so each call that may do it
// takes the observer to tell: OxaF::load, OxaF::loadBytes and OxaF::release.
#include "core/oxa_data.hpp"

namespace duziv::detail {

class FramesObserver {
public:
    // Called with the animation whose `frames` are about to be resized or
    // cleared, once per call, at the last moment before it happens:
    // - a load refused before that point (missing file, refused count)
    //   leaves the frames as they were and calls nothing, so references into
    //   them stay good;
    // - once it returns, nothing reads the old elements again, so it must
    //   stop every reference into them from reading or writing, even when
    //   the call then fails.
    // It runs inside the call and must not throw or call back into the OxaF.
    virtual void framesResizing(const OxaData& data) noexcept = 0;

protected:
    ~FramesObserver() = default;
};

// For callers that keep no references into the frames: tells no one.
FramesObserver& unobservedFrames();

}  // namespace duziv::detail
