// Reactor: the abstract single-threaded event loop (fds, timers, the pending set).
#pragma once

#include <set>

#include "core/EventHandler.h"
#include "core/TimeValue.h"

namespace kestiv {

// One thread drives a reactor; nothing locks. Handlers may call any operation from inside a
// callback. Registration errors are thrown as bare texts ("bad mask",
// "only one handler per handle").
class Reactor {
public:
    // Event masks; any combination 1 to 7.
    enum : int { ReadMask = 1, WriteMask = 2, ExceptMask = 4, AllMasks = 7 };

    virtual ~Reactor() = default;

    // Adds the bits of `mask` to `fd`'s interest; `fd` must not belong to another handler.
    virtual void register_handler(int fd, Event_Handler* handler, int mask) = 0;
    // Drops the bits of `mask`; when none remain the fd is forgotten and its handler leaves the
    // pending set. A readiness already seen for a dropped bit is not dispatched. Unknown fd: no-op.
    virtual void remove_handler(int fd, int mask) = 0;
    // Schedules handler->handle_timeout(now, arg) once `delay` has passed; a null handler only
    // bounds the next wait. Returns the timer id (never 0, never reused).
    virtual int schedule_timer(Event_Handler* handler, int arg, TimeValue delay) = 0;
    // Cancels a timer; returns its arg (also via `argOut` when not null), 0 for an unknown id.
    virtual int cancel_timer(int id, int* argOut = nullptr) = 0;
    // Waits and dispatches until `duration` has passed or nothing can happen any more.
    virtual void run_for(const TimeValue& duration) = 0;
    // Waits at most `timeout` for something to do; true when perform_work() has work.
    virtual bool work_pending(const TimeValue& timeout) = 0;
    // Dispatches what work_pending() found; true when at least one callback ran.
    virtual bool perform_work() = 0;
    // Makes a dispatch pass in progress stop at its next step.
    virtual void interrupt() = 0;
    // True when no fd is registered.
    virtual bool no_handles() = 0;
    // Puts `handler` into the pending set (`on`) or takes it out. Each member gets one
    // handle_notify() in the next notify pass; one added during a pass is notified in the next.
    virtual void set_pending(Event_Handler* handler, bool on);

    // True while `handler` waits for its handle_notify().
    bool is_pending(Event_Handler* handler) const;

protected:
    bool hasPending() const { return !pending_.empty(); }
    // Calls handle_notify() of every pending handler in ascending order and empties the set.
    // A handler that leaves the set (or is destroyed, which takes it out) before its turn is not
    // called. Returns false when the set was empty.
    bool notifyPending();

private:
    std::set<Event_Handler*> pending_;
    std::set<Event_Handler*> notifying_;  // the batch of the pass in progress
};

}  // namespace kestiv
