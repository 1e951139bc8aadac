#include "core/Timer.h"

namespace kestiv {

Timer::~Timer() { cancel(); }

int Timer::schedule(TimeValue delay) {
    cancel();
    id_ = reactor_->schedule_timer(this, 0, delay);
    return id_;
}

void Timer::cancel() {
    if (id_ == 0) return;
    reactor_->cancel_timer(id_);
    id_ = 0;
}

void Timer::handle_timeout(const TimeValue&, int) {
    id_ = 0;
    // The owner may release this timer inside the call: nothing below touches it.
    if (callback_) callback_(this);
}

}  // namespace kestiv
