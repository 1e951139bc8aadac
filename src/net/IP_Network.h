// IP_Network: the peer map over TCP links and the timed queue of events and received packets.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/TimeValue.h"
#include "net/Network.h"

namespace kestiv {

class IP_Peer;

// Implements the peer and event part of Network; connectPeer and myId are left to the client
// network. Everything runs on the engine's worker thread, without locks.
class IP_Network : public virtual Network {
public:
    using PeerMap = std::map<NodeId, std::shared_ptr<IP_Peer>>;
    // Due time (on the steady clock) -> the packets due then, in the order queued.
    using EventQueue = std::map<TimeValue, std::deque<Ptr<Packet>>>;

    // Releases every peer (their streams close silently) and every queued packet.
    ~IP_Network() override;
    IP_Network(const IP_Network&) = delete;
    IP_Network& operator=(const IP_Network&) = delete;

    bool hasPeer(const NodeId& id) const override;
    // Erases a known, valid peer and posts event 0x200B for it at once; else does nothing.
    void dropPeer(const NodeId& id) override;
    bool hasEvent() const override;
    // Control stream for classes 0x69, 0x78 and 0x79 (but 0x7909), data stream for 0x50 and
    // 0x7909. Throws Exception for the classes that may not be sent (0, 0x10, 0x20, 0x30, 0x47,
    // 0x48). A packet for an unknown peer is dropped; a failed send closes the peer's streams and
    // forgets it without posting anything.
    void newPacket(const NodeId& to, Ptr<Packet> packet) override;
    // Queues the packet at now + delayMs and bounds the reactor's wait by its due time.
    // A due time that overflows is Never: the packet is never due.
    void schedule(u64 delayMs, Ptr<Packet> event) override;
    // Takes the earliest due packet. A queued packet of an HTTP class is taken off and thrown
    // as the Ptr<Packet> itself (links never queue one: their peer drops the link instead).
    Ptr<Packet> nextEvent() override;
    u64 nowMs() const override;

    // Appends a packet due now. The receive callback of every peer.
    void queueEvent(Ptr<Packet> packet);
    // Adds a peer for `id` whose callbacks are queueEvent and onPeerClosed. Throws Exception
    // "bad state" when `id` is present.
    PeerMap::iterator addPeer(const NodeId& id);
    // The close callback of every peer: forgets it and queues event 0x200A for it, due now.
    // Throws Exception "bad state" when `id` is not in the peer map.
    void onPeerClosed(NodeId id);

protected:
    IP_Network() = default;

    // Discards every queued event and packet (leaving a root).
    void clearEvents() { events_.clear(); }
    // Closes both streams of the peer at `it` silently and forgets it.
    void forgetPeer(PeerMap::iterator it);

    PeerMap peers_;
    EventQueue events_;

private:
    void append(TimeValue due, Ptr<Packet> packet);
};

}  // namespace kestiv
