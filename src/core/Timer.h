// Timer: a re-armable one-shot reactor timer that calls its owner back.
#pragma once

#include "core/Callback.h"
#include "core/EventHandler.h"
#include "core/Ptr.h"
#include "core/Reactor.h"

namespace kestiv {

// Held through Ptr<Timer>. At most one expiry is pending; each schedule() fires once. The owner
// callback may drop the last Ptr to the timer.
class Timer : public Event_Handler, public PtrInterface<Timer> {
public:
    using OwnerCallback = Callback<void(Timer*)>;

    Timer(Reactor* reactor, OwnerCallback callback) : reactor_(reactor), callback_(callback) {}
    // Cancels a pending expiry.
    ~Timer() override;

    // (Re-)arms the timer `delay` from now, cancelling a pending expiry first; returns the id.
    int schedule(TimeValue delay);
    // Disarms the timer when armed.
    void cancel();
    bool armed() const { return id_ != 0; }
    // The pending timer's id, 0 when not armed.
    int id() const { return id_; }

    void handle_input(int) override {}
    void handle_output(int) override {}
    void handle_exception(int) override {}
    // Disarms, then calls the owner callback with this timer.
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override {}

private:
    Reactor* reactor_;
    OwnerCallback callback_;
    int id_ = 0;
};

}  // namespace kestiv
