// The module's entry point on interpreters older than 3.12 (entry_gate.hpp).
#include "bindings/entry_gate.hpp"

DUZIV_GUARDED_ENTRY(duziv, duzivPybind11Entry)
