/*
 * Splits timer calls between the real SelectReactor and a virtual queue. Timer handlers go into
 * held_, keyed by virtual expiry and scheduling order, and fireNext() pops the earliest entry and
 * moves elapsed_ to its expiry.
 */
#include "support/ManualTimers.h"

#include "core/Timer.h"

namespace kestiv::test {

int ManualTimerReactor::schedule_timer(Event_Handler* handler, int arg, TimeValue delay) {
    // Anything not a Timer is passed to the real reactor.
    if (!dynamic_cast<Timer*>(handler)) return SelectReactor::schedule_timer(handler, arg, delay);
    // Ids run -1, -2, and so on; the key stores -id, so equal expiries fire in scheduling order.
    const int id = --lastId_;
    held_.emplace(std::make_pair(elapsed_ + delay, -id), Held{handler, arg});
    return id;
}

int ManualTimerReactor::cancel_timer(int id, int* argOut) {
    // Non-negative ids belong to SelectReactor.
    if (id >= 0) return SelectReactor::cancel_timer(id, argOut);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->first.second != -id) continue;
        const int arg = it->second.arg;
        held_.erase(it);
        if (argOut) *argOut = arg;
        return arg;
    }
    // An unknown or already fired id gives 0.
    if (argOut) *argOut = 0;
    return 0;
}

TimeValue ManualTimerReactor::nextExpiry() const {
    return held_.empty() ? TimeValue::Never : held_.begin()->first.first;
}

bool ManualTimerReactor::fireNext() {
    if (held_.empty()) return false;
    const auto it = held_.begin();
    const Held due = it->second;
    // The clock moves before the callback, so a timer armed inside it counts from the new time.
    elapsed_ = it->first.first;
    held_.erase(it);
    due.handler->handle_timeout(elapsed_, due.arg);
    return true;
}

}  // namespace kestiv::test
