// Network and ClientNetwork: the overlay's view of its peers, its timed event queue and its root.
#pragma once

#include <memory>

#include "core/Callback.h"
#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/TimeValue.h"
#include "core/Types.h"

namespace kestiv {

class NattStat;

// Which peers are linked, sending to them, timed events to oneself, and the node's clock.
// Everything runs on the engine's worker thread.
class Network {
public:
    virtual ~Network() = default;

    // True when the peer map holds `id` (also before its streams are attached).
    virtual bool hasPeer(const NodeId& id) const = 0;
    // Starts linking to `id`; the link is reported later through event 0x2002.
    virtual void connectPeer(const NodeId& id) = 0;
    // Forgets a linked peer and posts event 0x200B for it; an unknown or invalid id does nothing.
    virtual void dropPeer(const NodeId& id) = 0;
    // True when a queued packet is due now.
    virtual bool hasEvent() const = 0;
    // Sends a packet to a linked peer; a packet for an unknown peer is dropped silently.
    // Throws Exception for packet classes that may not leave the node.
    virtual void newPacket(const NodeId& to, Ptr<Packet> packet) = 0;
    // Posts a packet to oneself, due after `delayMs` milliseconds (0: due at once).
    virtual void schedule(u64 delayMs, Ptr<Packet> event) = 0;
    // Takes one due packet off the queue; null when none is due. Never waits.
    virtual Ptr<Packet> nextEvent() = 0;
    // This node's identity; invalid until it is known.
    virtual NodeId myId() const = 0;
    // Milliseconds since 1970-01-01 UTC: for times that are sent or recorded.
    virtual u64 nowMs() const = 0;
    // Milliseconds on the steady clock (its start means nothing): for times that are only
    // compared with other times of this clock or waited for, which neither a change of the time
    // of day nor a suspend may upset. The timed queue runs on it. The system's steady clock
    // unless a network keeps time of its own.
    virtual u64 steadyMs() const { return TimeValue::steadyNow().milliseconds(); }
    // The node report's two NAT statistics lists: always empty here.
    virtual std::shared_ptr<NattStat> reservedValue1() { return nullptr; }
    virtual std::shared_ptr<NattStat> reservedValue2() { return nullptr; }
};

// A Network that also links to the channel's root.
class ClientNetwork : public virtual Network {
public:
    // Connects the data and control links to `root` and starts NAT traversal against
    // (root address, nattPort). Returns 0 when both connects started, else the failing result.
    // `onState` later gets 1 (root link up) or 2 (root link failed or lost).
    virtual int connectRoot(Callback<void(int)> onState, NodeId root, int nattPort) = 0;
    // Leaves the root: drops it from the peer map and empties the timed queue.
    virtual void disconnectRoot() = 0;
};

}  // namespace kestiv
