// Timer queue ordering, reactor timers and the re-armable Timer.
#include <gtest/gtest.h>

#include "core/SelectReactor.h"
#include "core/Timer.h"
#include "support/Loop.h"
#include "support/NullHandler.h"

namespace kestiv {
namespace {

// Three entries share expiry t and one waits until t + 5, so earliest() reports t. Popping at t
// itself yields nothing, because an entry leaves only once now has passed its expiry. At t + 6 all
// four come out: the equal expiries in schedule order 2, 3, 4, then the later one. The queue is
// then empty and earliest() falls back to Never.
TEST(TimerQueueTest, EqualExpiriesLeaveInScheduleOrderAndOnlyAfterTheirExpiry) {
    TimerQueue queue;
    test::NullHandler h;
    const TimeValue t = 1000000;
    queue.schedule(&h, 1, t + 5);
    queue.schedule(&h, 2, t);
    queue.schedule(&h, 3, t);
    queue.schedule(&h, 4, t);
    EXPECT_EQ(t, queue.earliest());
    TimerQueue::Entry e{};
    EXPECT_FALSE(queue.popDue(t, e));  // expiry equal to now waits for the next check
    int order[4];
    for (int& arg : order) {
        ASSERT_TRUE(queue.popDue(t + 6, e));
        arg = e.arg;
    }
    EXPECT_EQ((std::vector<int>{2, 3, 4, 1}), std::vector<int>(order, order + 4));
    EXPECT_EQ(TimeValue::Never, queue.earliest());
}

// The first id is 1. Cancelling b returns its arg 22 and also writes it through out. A second
// cancel of b, or of an id never given, returns 0 and leaves out as it was. The next schedule gets
// an id above b, and size() counts a plus that new entry, which makes 2.
TEST(TimerQueueTest, CancelReturnsTheArgAndIdsAreNeverReused) {
    TimerQueue queue;
    const int a = queue.schedule(nullptr, 11, 100);
    const int b = queue.schedule(nullptr, 22, 100);
    EXPECT_EQ(1, a);
    int out = 0;
    EXPECT_EQ(22, queue.cancel(b, &out));
    EXPECT_EQ(22, out);
    EXPECT_EQ(0, queue.cancel(b, &out));  // already gone: unknown
    EXPECT_EQ(0, queue.cancel(999, nullptr));
    EXPECT_EQ(22, out);
    EXPECT_GT(queue.schedule(nullptr, 0, 50), b);
    EXPECT_EQ(2u, queue.size());
}

// A timer with no handler still bounds the wait. A wait of Never returns only because the timer
// expires, and perform_work then consumes it.
TEST(ReactorTimerTest, TimerWithoutHandlerOnlyEndsTheWait) {
    SelectReactor reactor;
    reactor.schedule_timer(nullptr, 0, TimeValue::fromMilliseconds(5));
    // Without the timer this wait could never end.
    EXPECT_TRUE(reactor.work_pending(TimeValue::Never));
    EXPECT_TRUE(reactor.perform_work());
    EXPECT_EQ(0u, reactor.timer_count());
}

// The owner of a Timer: counts expiries and can act inside the callback.
struct Owner {
    // The Timer reports expiry through a callback bound to this Owner, so every firing lands in
    // onTimer with the Timer's own pointer.
    explicit Owner(Reactor* reactor) : timer(new Timer(reactor, makeCallback<&Owner::onTimer>(this))) {}
    // The timer is already disarmed when its callback runs, which is why scheduling from inside
    // takes effect. rearm is cleared after one reschedule, so the timer fires exactly twice.
    // dropInside releases the Timer while its own callback is still on the stack.
    void onTimer(Timer* t) {
        EXPECT_EQ(timer.get(), t);
        EXPECT_FALSE(t->armed());
        ++fired;
        if (rearm) t->schedule(0), rearm = false;
        if (dropInside) timer.reset();
    }
    Ptr<Timer> timer;
    int fired = 0;
    bool rearm = false;
    bool dropInside = false;
};

class TimerTest : public ::testing::Test {
protected:
    SelectReactor reactor;
    Owner owner{&reactor};
};

// A second schedule while the timer is armed returns a new id but replaces the earlier expiry, so
// the reactor holds one entry and the callback runs once. After firing, id() is back to 0.
TEST_F(TimerTest, ScheduleTwiceLeavesOneExpiryAndFiresOnce) {
    const int first = owner.timer->schedule(TimeValue::fromMilliseconds(1));
    const int second = owner.timer->schedule(TimeValue::fromMilliseconds(1));
    EXPECT_NE(first, second);
    EXPECT_EQ(1u, reactor.timer_count());
    ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.fired > 0; }));
    test::runFor(reactor, TimeValue::fromMilliseconds(10));
    EXPECT_EQ(1, owner.fired);
    EXPECT_EQ(0, owner.timer->id());
}

// The rearm made inside the first callback produces the second firing. After that the timer ends
// up disarmed.
TEST_F(TimerTest, RearmInsideTheCallbackFiresAgain) {
    owner.rearm = true;
    owner.timer->schedule(0);
    ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.fired == 2; }));
    EXPECT_FALSE(owner.timer->armed());
}

// Both cancel() and destroying an armed Timer take its expiry out of the reactor. The 5 ms run
// then shows nothing fired.
TEST_F(TimerTest, CancelAndDestructionLeaveNoExpiry) {
    owner.timer->schedule(0);
    owner.timer->cancel();
    EXPECT_FALSE(owner.timer->armed());
    EXPECT_EQ(0u, reactor.timer_count());
    owner.timer->schedule(0);
    owner.timer.reset();
    EXPECT_EQ(0u, reactor.timer_count());
    test::runFor(reactor, TimeValue::fromMilliseconds(5));
    EXPECT_EQ(0, owner.fired);
}

// This passes only if the Timer is not touched after the owner drops it inside onTimer. The
// owner's pointer ends up empty.
TEST_F(TimerTest, OwnerMayReleaseTheTimerInsideItsCallback) {
    owner.dropInside = true;
    owner.timer->schedule(0);
    ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.fired == 1; }));
    EXPECT_FALSE(owner.timer);
}

}  // namespace
}  // namespace kestiv
