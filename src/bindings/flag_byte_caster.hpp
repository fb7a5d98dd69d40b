#pragma once
// The background byte keeps any stored value natively but reads and writes as
// a bool, with the same conversions as a native bool parameter.
#include <pybind11/pybind11.h>

#include "core/oxa_data.hpp"

namespace pybind11::detail {
template <>
struct type_caster<FlagByte> {
    PYBIND11_TYPE_CASTER(FlagByte, const_name("bool"));

    bool load(handle src, bool convert) {
        make_caster<bool> inner;
        if (!inner.load(src, convert)) return false;
        value.value = cast_op<bool>(inner) ? 1 : 0;
        return true;
    }

    static handle cast(const FlagByte& src, return_value_policy, handle) {
        return handle(src.value != 0 ? Py_True : Py_False).inc_ref();
    }
};
}  // namespace pybind11::detail
