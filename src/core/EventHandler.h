// Event_Handler: the interface through which the reactor reports readiness, timers and notices.
#pragma once

#include "core/TimeValue.h"

namespace kestiv {

// Every concrete handler implements all five; one it never expects does nothing or throws
// "should never happen". All calls come from the thread that drives the reactor. Before it is
// destroyed a handler removes its fds, cancels its timers and leaves the pending set.
class Event_Handler {
public:
    virtual ~Event_Handler() = default;
    // `fd`, registered for reading, is readable (a listening socket: a connection is waiting).
    virtual void handle_input(int fd) = 0;
    // `fd`, registered for writing, is writable (a connecting socket: the connect has finished).
    virtual void handle_output(int fd) = 0;
    // `fd`, registered for exceptions, has an error or hang-up pending (a connect has failed).
    virtual void handle_exception(int fd) = 0;
    // A timer scheduled for this handler is due; `now` is the dispatch time on the
    // steady clock (TimeValue::steadyNow), `arg` the schedule's.
    virtual void handle_timeout(const TimeValue& now, int arg) = 0;
    // The deferred notice of a handler that was put into the reactor's pending set.
    virtual void handle_notify() = 0;
};

}  // namespace kestiv
