#include "core/Reactor.h"

namespace kestiv {

void Reactor::set_pending(Event_Handler* handler, bool on) {
    if (on) {
        // A handler still waiting for its turn in the pass in progress is notified there, once.
        if (notifying_.count(handler)) return;
        pending_.insert(handler);
    } else {
        pending_.erase(handler);
        notifying_.erase(handler);
    }
}

bool Reactor::is_pending(Event_Handler* handler) const {
    return pending_.count(handler) != 0 || notifying_.count(handler) != 0;
}

bool Reactor::notifyPending() {
    if (pending_.empty()) return false;
    // The pass works on its own batch (notifying_, empty outside a pass): additions go to the
    // next pass, and a handler that leaves the set (as every handler must before it is
    // destroyed) is erased from the batch before its turn comes.
    notifying_.swap(pending_);
    struct PassGuard {
        Reactor& reactor;
        ~PassGuard() {
            // A handler that threw leaves the rest of the batch waiting for the next pass.
            reactor.pending_.insert(reactor.notifying_.begin(), reactor.notifying_.end());
            reactor.notifying_.clear();
        }
    } guard{*this};
    while (!notifying_.empty()) {
        Event_Handler* handler = *notifying_.begin();
        notifying_.erase(notifying_.begin());
        handler->handle_notify();
    }
    return true;
}

}  // namespace kestiv
