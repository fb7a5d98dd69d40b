#pragma once
// The two extension modules, duziv and _duziv_tools, each link a copy of the
// native library, and each copy has its buffer and block caches. The first
// module to start offers its copy's caches through pybind11's data shared by
// every module of the interpreter; the other takes them, so the process keeps
// one cache of each kind within its stated bound.
namespace duziv::detail {

// Called once from each module's start, before it loads anything.
void shareNativeCaches();

}  // namespace duziv::detail
