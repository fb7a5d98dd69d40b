#pragma once
// Python's signal handlers, run where a file call waits and a signal
// interrupts it (system/interruption.hpp). Only the main thread ever runs
// them; elsewhere the wait goes on. A handler that raises stops the call,
// which ends as its rules say, and the exception is raised from there.
#include <pybind11/pybind11.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "system/interruption.hpp"

namespace duziv::detail {

class PythonSignals final : public Interruption {
public:
    // Raises what a handler raised, if one did.
    void raiseCaught() {
        if (!raised_) return;
        pybind11::error_already_set raised = std::move(*raised_);
        raised_.reset();
        throw raised;
    }

protected:
    bool handleSignals() override {
        if (PyErr_CheckSignals() == 0) return false;
        raised_.emplace();  // takes the exception out of the interpreter until the call is over
        return true;
    }

private:
    std::optional<pybind11::error_already_set> raised_;
};

// Runs call(interruption), then raises what a signal handler raised meanwhile
// in place of the call's own outcome.
template <class Call>
auto withPythonSignals(Call&& call) -> decltype(call(static_cast<Interruption*>(nullptr))) {
    PythonSignals signals;
    try {
        if constexpr (std::is_void_v<decltype(call(&signals))>) {
            call(&signals);
            signals.raiseCaught();
        } else {
            auto result = call(&signals);
            signals.raiseCaught();
            return result;
        }
    } catch (...) {
        signals.raiseCaught();
        throw;
    }
}

}  // namespace duziv::detail
