// NattTiming: the periods of the NAT traversal code in one block, so that tests can shorten them.
#pragma once

#include <netinet/in.h>

#include "core/TimeValue.h"
#include "core/Types.h"

namespace kestiv {

// The process-wide block is read at each use (worker thread only). Production never changes it;
// a test may shorten periods before it builds the objects that use them, and restore() afterwards.
struct NattTiming {
    // Turn queue.
    TimeValue turnHold = TimeValue::fromSeconds(1);
    // Rendezvous session.
    TimeValue sessionConnectTimeout = TimeValue::fromSeconds(30);
    TimeValue keepAlive = TimeValue::fromSeconds(180);
    TimeValue reconnect = TimeValue::fromSeconds(30);
    TimeValue addressClashRetry = TimeValue::fromSeconds(1);
    int addressClashTries = 3;
    TimeValue reportTurnWait = TimeValue::fromSeconds(3);
    TimeValue reportConnectTimeout = TimeValue::fromSeconds(5);
    // Traversal engine.
    TimeValue traversalLimit = TimeValue::fromSeconds(15);
    TimeValue candidateStartDelay = TimeValue::fromMilliseconds(500);
    TimeValue candidateConnectTimeout = TimeValue::fromSeconds(10);
    TimeValue candidateRetryDelay = TimeValue::fromSeconds(2);
    // NAT client.
    TimeValue sideWait = TimeValue::fromSeconds(15);
    TimeValue requestExpiry = TimeValue::fromSeconds(300);
    // Probe caller.
    TimeValue probeTurnWait = TimeValue::fromSeconds(2);
    TimeValue probeStepDelay = TimeValue::fromMilliseconds(500);
    TimeValue probeConnectTimeout = TimeValue::fromSeconds(5);
    u16 probeFirstPort = 12007;
    u16 probeSecondPort = 12010;

    // Makes the socket of a rendezvous session: bound to the address with port 0 by default.
    // Tests replace it to provoke an address clash.
    int (*bindSessionSocket)(sockaddr_in local) = nullptr;

    static NattTiming& current();
    // Puts the built-in values back.
    static void restore();
};

}  // namespace kestiv
