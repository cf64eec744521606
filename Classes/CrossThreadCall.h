#pragma once

#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// A call that Qt's event queue carries to another thread (invokeMethod with a
// queued or blocking-queued connection). Qt orders the hand-over with its own
// atomics and futexes, which ThreadSanitizer does not see unless Qt itself is
// built with it: it would take the call object's destruction on the sending
// thread, after the call ran on the receiving one, for a race. The wrapper
// states the order: what the sender did before handing the call over happens
// before the call runs, and what the call did happens before the call object
// goes, on whichever thread. Without ThreadSanitizer it is the plain call.
//
// Hand it to invokeMethod by value; the copy Qt keeps is the one that runs.
template <typename F>
class CrossThreadCall {
public:
    explicit CrossThreadCall(F call)
        : _call(std::move(call))
    {
        handedOver();
    }
    CrossThreadCall(CrossThreadCall&& other)
        : _call(std::move(other._call))
    {
        handedOver();
    }
    CrossThreadCall(const CrossThreadCall& other)
        : _call(other._call)
    {
        handedOver();
    }
    CrossThreadCall& operator=(const CrossThreadCall&) = delete;
    CrossThreadCall& operator=(CrossThreadCall&&) = delete;
    ~CrossThreadCall() { taken(); }

    void operator()()
    {
        taken();
        _call();
        handedOver();
    }

private:
    void handedOver()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(this);
#endif
    }
    void taken()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(this);
#endif
    }

    F _call;
};
