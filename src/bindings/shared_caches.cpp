#include "bindings/shared_caches.hpp"

#include <pybind11/pybind11.h>

#include "core/record_arena.hpp"
#include "system/buffer_cache.hpp"

namespace duziv::detail {

namespace {

// The name carries the layout: a change of this struct takes a new name.
constexpr char kSharedName[] = "duziv.native_caches.v1";

struct NativeCaches {
    const BufferCacheCalls* buffers;
    const BlockCacheCalls* blocks;
};

}  // namespace

void shareNativeCaches() {
    if (auto* offered = static_cast<const NativeCaches*>(pybind11::get_shared_data(kSharedName))) {
        useBufferCache(*offered->buffers);
        useBlockCache(*offered->blocks);
        return;
    }
    // Lives as long as the process: the module that offers it is never unloaded.
    static const NativeCaches own{&ownBufferCache(), &ownBlockCache()};
    pybind11::set_shared_data(kSharedName, const_cast<NativeCaches*>(&own));
}

}  // namespace duziv::detail
