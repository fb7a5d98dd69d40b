// The door's entry point: main_interpreter_entry.hpp says why it is its own.
#include "bindings/main_interpreter_entry.hpp"

DUZIV_MAIN_INTERPRETER_ENTRY(_duziv_tools, duzivToolsPybind11Entry)
