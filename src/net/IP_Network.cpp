/*
 * Keeps the peer map and a time-ordered event queue used by the network classes. events_ maps a
 * due time to packets in arrival order. queueEvent and append add to it, schedule adds with a
 * delay and makes the reactor wake by then, and hasEvent and nextEvent hand out the earliest due
 * packet. newPacket routes outgoing packets to a peer's data or control stream and removes the
 * peer when a send fails.
 */
#include "net/IP_Network.h"

#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "core/SelectReactor.h"
#include "net/IP_Peer.h"
#include "net/Messages.h"

namespace kestiv {

IP_Network::~IP_Network() = default;

bool IP_Network::hasPeer(const NodeId& id) const { return peers_.count(id) != 0; }

void IP_Network::dropPeer(const NodeId& id) {
    // An invalid id or one not in the map is ignored, so each removal schedules exactly one
    // dropped event.
    if (!id.valid) return;
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    peers_.erase(it);
    schedulePeerDroppedEvent(id, *this, 0);
}

bool IP_Network::hasEvent() const {
    // Only the earliest due time is checked, because nextEvent erases emptied lists and the first
    // entry is therefore always the next packet.
    return !events_.empty() && events_.begin()->first <= TimeValue::steadyNow() && !events_.begin()->second.empty();
}

void IP_Network::newPacket(const NodeId& to, Ptr<Packet> packet) {
    bool onData = false;
    // Only MPEG frames and DonetStart go on the data stream. Stat, Scamp and other Donet packets
    // use the control stream, and every other class throws.
    switch (packet->packetClass()) {
    case Packet::Unknown:
        throw Exception("Unknown packet class in IP_Network::newPacket()", __FILE__, __LINE__);
    case Packet::Net:
        throw Exception("Net packet class in IP_Network::newPacket()", __FILE__, __LINE__);
    case Packet::Events:
        throw Exception("Events should not enter the system here in IP_Network::newPacket()", __FILE__, __LINE__);
    case Packet::Natt:
        throw Exception("Natt packet class in IP_Network::newPacket()", __FILE__, __LINE__);
    case Packet::HttpRequest:
    case Packet::HttpResponse:
        throw Exception("Http packet class in IP_Network::newPacket()", __FILE__, __LINE__);
    case Packet::MpegFrame:
        onData = true;
        break;
    case Packet::Donet:
        onData = packet->type() == msg::DonetStart;
        break;
    case Packet::Stat:
    case Packet::Scamp:
        break;
    }
    auto it = peers_.find(to);
    // A packet for a peer not in the map is dropped without notice.
    if (it == peers_.end()) return;
    std::shared_ptr<IP_Peer> peer = it->second;
    if (onData ? peer->sendData(packet) : peer->sendControl(packet)) return;
    // A stream that fails inside send may already have reported the peer closed.
    it = peers_.find(to);
    if (it != peers_.end() && it->second == peer) forgetPeer(it);
    else peer->closeStreams();
}

void IP_Network::forgetPeer(PeerMap::iterator it) {
    // The peer is copied out before the erase so it lives long enough to close its streams.
    std::shared_ptr<IP_Peer> peer = it->second;
    peers_.erase(it);
    peer->closeStreams();
}

void IP_Network::schedule(u64 delayMs, Ptr<Packet> event) {
    const TimeValue due = TimeValue::steadyNow().plusMilliseconds(delayMs);
    // A handler-less timer only makes the reactor's wait end by the due time.
    if (due != TimeValue::Never)
        SelectReactor::instance()->schedule_timer(nullptr, 0, TimeValue::fromMilliseconds(delayMs));
    append(due, std::move(event));
}

Ptr<Packet> IP_Network::nextEvent() {
    if (events_.empty()) return nullptr;
    auto first = events_.begin();
    // Packets that are not yet due stay queued.
    if (first->first > TimeValue::steadyNow()) return nullptr;
    Ptr<Packet> packet = first->second.front();
    first->second.pop_front();
    if (first->second.empty()) events_.erase(first);
    const Packet::PacketClass cls = packet->packetClass();
    // HTTP packets have already left the queue when they are thrown, as the Ptr itself.
    if (cls == Packet::HttpRequest || cls == Packet::HttpResponse) throw packet;
    return packet;
}

// Wall-clock time, unlike the steady clock that orders the queue.
u64 IP_Network::nowMs() const { return TimeValue::now().milliseconds(); }

void IP_Network::queueEvent(Ptr<Packet> packet) { append(TimeValue::steadyNow(), std::move(packet)); }

void IP_Network::append(TimeValue due, Ptr<Packet> packet) { events_[due].push_back(std::move(packet)); }

IP_Network::PeerMap::iterator IP_Network::addPeer(const NodeId& id) {
    // A duplicate id throws rather than replacing a live peer.
    if (peers_.count(id)) throw Exception("bad state", __FILE__, __LINE__);
    auto peer = std::make_shared<IP_Peer>(SelectReactor::instance(), myId(), id,
                                          makeCallback<&IP_Network::queueEvent>(this),
                                          makeCallback<&IP_Network::onPeerClosed>(this));
    return peers_.emplace(id, std::move(peer)).first;
}

void IP_Network::onPeerClosed(NodeId id) {
    auto it = peers_.find(id);
    // A close report for a peer not in the map throws.
    if (it == peers_.end()) throw Exception("bad state", __FILE__, __LINE__);
    peers_.erase(it);
    append(TimeValue::steadyNow(), msg::makePeerEvent(msg::EventPeerClosed, myId(), id));
}

}  // namespace kestiv
