#include "net/IP_Peer.h"

namespace kestiv {

IP_Peer::IP_Peer(Reactor* reactor, const NodeId& ownId, const NodeId& peerId, ReceiveCallback onReceive,
                 CloseCallback onClose)
    : reactor_(reactor), ownId_(ownId), peerId_(peerId), onReceive_(onReceive), onClose_(onClose) {}

IP_Peer::~IP_Peer() { closeStreams(); }

bool IP_Peer::sendControl(Ptr<Packet> packet) { return send(control_, controlPending_, std::move(packet)); }
bool IP_Peer::sendData(Ptr<Packet> packet) { return send(data_, dataPending_, std::move(packet)); }

bool IP_Peer::send(const std::shared_ptr<PacketStream>& stream, std::deque<Ptr<Packet>>& pending,
                   Ptr<Packet> packet) {
    if (!stream) {
        pending.push_back(std::move(packet));
        return true;
    }
    Ptr<Buffer> header(new Buffer(u32(packet->headerLength()), reinterpret_cast<const char*>(packet->headerBytes())));
    // A stream that fails inside send (too much queued) also reports a close; the false result
    // is the only report of a failed send, so that close is not passed on.
    sending_ = true;
    bool sent = false;
    try {
        sent = stream->send(header, packet->payload());
    } catch (...) {
        sending_ = false;
        throw;
    }
    sending_ = false;
    return sent;
}

bool IP_Peer::attachControl(std::shared_ptr<PacketStream> stream) {
    return attach(control_, controlPending_, std::move(stream));
}
bool IP_Peer::attachData(std::shared_ptr<PacketStream> stream) {
    return attach(data_, dataPending_, std::move(stream));
}

bool IP_Peer::attach(std::shared_ptr<PacketStream>& slot, std::deque<Ptr<Packet>>& pending,
                     std::shared_ptr<PacketStream> stream) {
    if (slot) return true;
    slot = std::move(stream);
    installCallbacks(*slot);
    while (!pending.empty()) {
        Ptr<Packet> next = std::move(pending.front());
        pending.pop_front();
        if (!send(slot, pending, next)) return false;
    }
    return true;
}

void IP_Peer::installCallbacks(PacketStream& stream) {
    // The stream hands over what it received, or a close it saw, at the reactor's next pass.
    stream.setPacketCallback(makeCallback<&IP_Peer::onPacket>(this));
    stream.setCloseCallback(makeCallback<&IP_Peer::onClosed>(this));
}

void IP_Peer::closeStreams() {
    if (data_) data_->close();
    if (control_) control_->close();
}

void IP_Peer::onPacket(std::shared_ptr<PacketStream>, int, Ptr<Buffer> header, Ptr<Buffer> payload) {
    std::shared_ptr<IP_Peer> self = weak_from_this().lock();  // the owner may drop us in the callback
    Ptr<Packet> packet(new Packet(peerId_, int(header->size()), header->data(), std::move(payload)));
    const Packet::PacketClass cls = packet->packetClass();
    if (cls == Packet::HttpRequest || cls == Packet::HttpResponse) {
        // An HTTP line where a peer protocol was expected: end this link, not the engine.
        reportClosed();
        return;
    }
    if (onReceive_) onReceive_(packet);
}

void IP_Peer::onClosed(std::shared_ptr<PacketStream>, int) {
    if (!sending_) reportClosed();
}

void IP_Peer::reportClosed() {
    if (closeReported_) return;
    closeReported_ = true;
    std::shared_ptr<IP_Peer> self = weak_from_this().lock();  // keep alive while the owner reacts
    closeStreams();
    if (onClose_) onClose_(peerId_);
}

}  // namespace kestiv
