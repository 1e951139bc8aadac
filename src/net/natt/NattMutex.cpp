/*
 * Tickets count turns: currentTicket_ is the ticket of the held turn, and a waiter's ticket is
 * currentTicket_ plus its one-based position in the queue. Serving or skipping a waiter raises the
 * count by one, which keeps later tickets lined up with their positions. The hold timer ends a
 * turn whose holder never releases it.
 */
#include "net/natt/NattMutex.h"

#include "net/natt/NattTiming.h"

namespace kestiv {

NattMutex::NattMutex(Reactor* reactor)
    : holdTimer_(new Timer(reactor, makeCallback<&NattMutex::onHoldExpired>(this))) {}

NattMutex::~NattMutex() { holdTimer_->cancel(); }

int NattMutex::acquire(u64 maxWait, Granted granted) {
    if (closed_) return 0;
    if (held_) {
        waiters_.push_back({TimeValue::steadyNow() + TimeValue(maxWait), granted});
        // E.g. ticket 3 held with one waiter already queued: the new waiter gets ticket 5.
        return currentTicket_ + int(waiters_.size());
    }
    const int ticket = ++currentTicket_;
    held_ = true;
    holdTimer_->schedule(NattTiming::current().turnHold);
    // Keeps the mutex alive in case the callback drops the last other reference.
    Ptr<NattMutex> self(this);
    if (granted) granted(this, ticket);
    return ticket;
}

void NattMutex::release(int ticket) {
    if (closed_ || ticket < currentTicket_) return;
    if (ticket > currentTicket_) {
        // E.g. ticket 3 held and release(5): position 1, the second waiter. Its entry stays in the
        // queue, only emptied, so later positions keep matching their tickets.
        const size_t position = size_t(ticket - currentTicket_ - 1);
        if (position < waiters_.size()) waiters_[position].granted.clear();
        return;
    }
    if (!held_) return;
    holdTimer_->cancel();
    serveNext();
}

void NattMutex::serveNext() {
    const TimeValue now = TimeValue::steadyNow();
    while (!waiters_.empty()) {
        Waiter next = waiters_.front();
        waiters_.pop_front();
        ++currentTicket_;
        // A cancelled or late waiter still uses up its ticket number.
        if (!next.granted || next.deadline < now) continue;
        holdTimer_->schedule(NattTiming::current().turnHold);
        Ptr<NattMutex> self(this);
        next.granted(this, currentTicket_);
        return;
    }
    held_ = false;
}

void NattMutex::close() {
    closed_ = true;
    held_ = false;
    holdTimer_->cancel();
    waiters_.clear();
}

// An expired lease takes the same path as a holder's release.
void NattMutex::onHoldExpired(Timer*) { release(currentTicket_); }

}  // namespace kestiv
