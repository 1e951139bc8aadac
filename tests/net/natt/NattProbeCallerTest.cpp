// Tests of the probe caller's use of the NAT turn queue (the probes themselves are checked
// through the NAT client's test).
#include <gtest/gtest.h>

#include "core/NodeId.h"
#include "core/SelectReactor.h"
#include "net/natt/NattProbeCaller.h"
#include "net/natt/NattTiming.h"
#include "support/Loop.h"
#include "support/RendezvousService.h"

namespace kestiv {
namespace {

SelectReactor& reactor() { return *SelectReactor::instance(); }

struct Holder {
    int ticket = 0;
    void granted(NattMutex*, int t) { ticket = t; }
};

class NattProbeCallerTest : public ::testing::Test {
protected:
    ~NattProbeCallerTest() override { NattTiming::restore(); }
    Ptr<NattProbeCaller> probe() {
        return new NattProbeCaller(NodeId(0x7F000001, 1, 2), &reactor(), makeSockAddr(0x7F000001, 0),
                                   service.address(), mutex);
    }
    // A turn held by someone else, as a report connect would.
    int holdTurn() { return mutex->acquire(TimeValue::fromSeconds(60).micros(), makeCallback<&Holder::granted>(&holder)); }

    test::RendezvousService service{reactor(), test::processLoopbackAddress(14), true};
    Ptr<NattMutex> mutex{new NattMutex(&reactor())};
    Holder holder;
};

TEST_F(NattProbeCallerTest, WaitsForTheTurnHeldByAnotherUser) {
    const int held = holdTurn();
    Ptr<NattProbeCaller> caller = probe();
    test::runFor(reactor(), TimeValue::fromMilliseconds(100));
    EXPECT_EQ(service.probeConnections(), 0u);
    mutex->release(held);
    ASSERT_TRUE(test::runUntil(reactor(), [&] { return service.probes().size() == 6; }));
    EXPECT_FALSE(mutex->held());  // given back after the second step
}

TEST_F(NattProbeCallerTest, NoProbeWhenTheTurnComesTooLate) {
    NattTiming::current().probeTurnWait = TimeValue::fromMilliseconds(20);
    const int held = holdTurn();
    Ptr<NattProbeCaller> caller = probe();
    test::runFor(reactor(), TimeValue::fromMilliseconds(60));
    mutex->release(held);
    test::runFor(reactor(), TimeValue::fromMilliseconds(300));
    EXPECT_EQ(service.probeConnections(), 0u);
    EXPECT_FALSE(mutex->held());
}

TEST_F(NattProbeCallerTest, DestroyedWhileWaitingOrHoldingGivesItsTicketBack) {
    const int held = holdTurn();
    probe().reset();  // waiting: its ticket is cancelled
    mutex->release(held);
    EXPECT_FALSE(mutex->held());
    {
        Ptr<NattProbeCaller> caller = probe();  // granted at once: holds the turn for its second step
        EXPECT_TRUE(mutex->held());
    }
    EXPECT_FALSE(mutex->held());
    test::runFor(reactor(), TimeValue::fromMilliseconds(600));  // its second-step timer is gone too
}

}  // namespace
}  // namespace kestiv
