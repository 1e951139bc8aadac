// NattMutex: the process-wide queue of NAT turns (one report connect or probe step at a time).
#pragma once

#include <deque>

#include "core/Callback.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Timer.h"
#include "core/Types.h"

namespace kestiv {

// Not a thread lock: turns are handed out on the worker thread, each with a lease (1 s) after
// which it ends by itself. Waiters are served in order; one whose deadline has passed is dropped
// without a call. Held through Ptr<NattMutex>; a user whose ticket may still be waiting or held
// releases it before it goes away, so the queue never calls into a destroyed user.
class NattMutex : public PtrInterface<NattMutex> {
public:
    // Gets the mutex and the ticket of the turn now given. The ticket is passed here because a
    // grant may come from inside acquire(), before acquire() has returned it.
    using Granted = Callback<void(NattMutex*, int)>;

    explicit NattMutex(Reactor* reactor);
    ~NattMutex() override;
    NattMutex(const NattMutex&) = delete;
    NattMutex& operator=(const NattMutex&) = delete;

    // Asks for a turn, waiting at most `maxWait` (microseconds). A free queue grants it at once
    // (the callback runs before this returns). Returns the ticket of the request.
    int acquire(u64 maxWait, Granted granted);
    // Ends the held turn (its ticket) and serves the next live waiter, or cancels a waiting
    // ticket. Older tickets, and tickets no request ever had, do nothing.
    void release(int ticket);
    // Ends the queue for good, when all its users are going away together: the held turn and
    // every waiter are dropped without a call, and nothing is granted from then on (acquire()
    // returns 0, release() does nothing). Users may then be destroyed in any order: a turn one
    // of them gives back can no longer start another's work in the middle of the teardown.
    void close();

    bool held() const { return held_; }
    int currentTicket() const { return currentTicket_; }

private:
    struct Waiter {
        TimeValue deadline;
        Granted granted;  // empty: cancelled
    };

    void serveNext();
    void onHoldExpired(Timer* timer);

    bool held_ = false;
    bool closed_ = false;
    int currentTicket_ = 0;
    Ptr<Timer> holdTimer_;
    std::deque<Waiter> waiters_;
};

}  // namespace kestiv
