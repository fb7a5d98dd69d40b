// The door's entry point on interpreters older than 3.12 (entry_gate.hpp).
#include "bindings/entry_gate.hpp"

DUZIV_GUARDED_ENTRY(_duziv_tools, duzivToolsPybind11Entry)
