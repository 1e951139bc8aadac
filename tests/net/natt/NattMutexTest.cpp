// Tests of the NAT turn queue: order, deadlines, cancelling, the hold lease and re-entrant users.
#include <gtest/gtest.h>

#include <vector>

#include "core/SelectReactor.h"
#include "net/natt/NattMutex.h"
#include "net/natt/NattTiming.h"
#include "support/ClockEvents.h"
#include "support/Loop.h"

namespace kestiv {
namespace {

SelectReactor& reactor() { return *SelectReactor::instance(); }

const u64 Long = TimeValue::fromSeconds(60).micros();

// Records every grant; optionally releases the turn from inside the grant.
struct User {
    std::vector<int> grants;
    bool releaseAtOnce = false;
    void granted(NattMutex* mutex, int ticket) {
        grants.push_back(ticket);
        if (releaseAtOnce) mutex->release(ticket);
    }
    NattMutex::Granted callback() { return makeCallback<&User::granted>(this); }
};

class NattMutexTest : public ::testing::Test {
protected:
    void TearDown() override { NattTiming::restore(); }
    Ptr<NattMutex> mutex{new NattMutex(&reactor())};
};

TEST_F(NattMutexTest, FreeQueueGrantsAtOnceAndWaitersFollowInOrder) {
    User a, b, c;
    EXPECT_EQ(mutex->acquire(Long, a.callback()), 1);
    EXPECT_EQ(a.grants, std::vector<int>{1});
    EXPECT_EQ(mutex->acquire(Long, b.callback()), 2);
    EXPECT_EQ(mutex->acquire(Long, c.callback()), 3);
    EXPECT_TRUE(b.grants.empty());

    mutex->release(1);
    EXPECT_EQ(b.grants, std::vector<int>{2});
    EXPECT_TRUE(c.grants.empty());
    mutex->release(1);  // an old ticket changes nothing
    EXPECT_TRUE(c.grants.empty());
    mutex->release(2);
    EXPECT_EQ(c.grants, std::vector<int>{3});
    mutex->release(3);
    EXPECT_FALSE(mutex->held());
}

TEST_F(NattMutexTest, WaiterPastItsDeadlineIsDroppedWithoutACall) {
    User a, b;
    mutex->acquire(Long, a.callback());
    EXPECT_EQ(mutex->acquire(0, b.callback()), 2);
    test::runFor(reactor(), TimeValue::fromMilliseconds(5));
    mutex->release(1);
    EXPECT_TRUE(b.grants.empty());
    EXPECT_FALSE(mutex->held());
    User c;
    EXPECT_EQ(mutex->acquire(Long, c.callback()), 3);  // free again: granted at once
    EXPECT_EQ(c.grants, std::vector<int>{3});
}

TEST_F(NattMutexTest, ReleasingAWaitingTicketCancelsOnlyThatOne) {
    User a, b, c;
    mutex->acquire(Long, a.callback());
    mutex->acquire(Long, b.callback());
    mutex->acquire(Long, c.callback());
    mutex->release(3);
    mutex->release(0);
    mutex->release(99);  // no such waiter: nothing, and no out-of-range access
    EXPECT_TRUE(mutex->held());
    mutex->release(1);
    EXPECT_EQ(b.grants, std::vector<int>{2});
    mutex->release(2);
    EXPECT_TRUE(c.grants.empty());
    EXPECT_FALSE(mutex->held());
}

TEST_F(NattMutexTest, HolderThatNeverReleasesLosesTheTurnAfterTheLease) {
    NattTiming::current().turnHold = TimeValue::fromMilliseconds(50);
    User a, b;
    mutex->acquire(Long, a.callback());
    mutex->acquire(Long, b.callback());
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return !b.grants.empty(); }));
    EXPECT_EQ(b.grants, std::vector<int>{2});
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return !mutex->held(); }));
}

TEST_F(NattMutexTest, UsersThatReleaseInsideTheirGrantPassTheTurnOn) {
    User a, b, c;
    mutex->acquire(Long, a.callback());
    b.releaseAtOnce = c.releaseAtOnce = true;
    mutex->acquire(Long, b.callback());
    mutex->acquire(Long, c.callback());
    mutex->release(1);
    EXPECT_EQ(b.grants, std::vector<int>{2});
    EXPECT_EQ(c.grants, std::vector<int>{3});
    EXPECT_FALSE(mutex->held());
    User d;
    d.releaseAtOnce = true;
    EXPECT_EQ(mutex->acquire(Long, d.callback()), 4);  // granted and given back inside acquire
    EXPECT_FALSE(mutex->held());
}

// Closed when all its users go away together: turns they give back while going reach nobody.
TEST_F(NattMutexTest, ClosedQueueGrantsNothingMore) {
    NattTiming::current().turnHold = TimeValue::fromMilliseconds(20);
    User a, b, c;
    mutex->acquire(Long, a.callback());
    mutex->acquire(Long, b.callback());
    mutex->close();
    EXPECT_FALSE(mutex->held());
    mutex->release(1);
    EXPECT_EQ(mutex->acquire(Long, c.callback()), 0);
    test::runFor(reactor(), TimeValue::fromMilliseconds(60));  // past the lease
    EXPECT_TRUE(b.grants.empty());
    EXPECT_TRUE(c.grants.empty());
    EXPECT_FALSE(mutex->held());
}

class NattMutexClockTest : public test::ClockEventTest<NattMutexTest> {};

// A waiter's deadline is kept on the steady clock: a wall step neither drops a waiter early nor
// keeps it; the time a suspend took counts against it.
TEST_P(NattMutexClockTest, WaiterDeadlineKeepsItsTimeThroughTheEvent) {
    User a, b;
    mutex->acquire(Long, a.callback());
    mutex->acquire(TimeValue::fromSeconds(5).micros(), b.callback());
    clockEvent().happen();
    mutex->release(1);
    EXPECT_EQ(b.grants, clockEvent().isSuspend() ? std::vector<int>{} : std::vector<int>{2});
}

KESTIV_FOR_EVERY_CLOCK_EVENT(NattMutexClockTest);

}  // namespace
}  // namespace kestiv
