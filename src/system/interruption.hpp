#pragma once
// What a file call does when a signal interrupts a blocking system call
// (EINTR, or a write cut short): it asks its caller, through this interface,
// whether to go on. The
// caller may run its own signal handling there (the Python bindings run the
// interpreter's handlers) and answer stop, for instance when a handler raised.
//
// Once the answer was stop, it stays stop for the whole call: every file the
// call reads through it ends where it stands, as a file that ends there would,
// and a write gives up with EINTR. A call handed no interruption retries.
namespace duziv::detail {

class Interruption {
public:
    // After a system call was interrupted: true to give up.
    bool stopAfterSignal() {
        if (!stopped_) stopped_ = handleSignals();
        return stopped_;
    }
    bool stopped() const { return stopped_; }

protected:
    ~Interruption() = default;
    // Handles what the signal asked for; true to stop the call.
    virtual bool handleSignals() = 0;

private:
    bool stopped_ = false;
};

// Whether to go on after an interruption: yes unless the caller's interruption says stop.
inline bool retryAfterSignal(Interruption* interruption) {
    return interruption == nullptr || !interruption->stopAfterSignal();
}

}  // namespace duziv::detail
