// IP_Peer: one linked node, its control and data streams and the packets waiting for each.
#pragma once

#include <deque>
#include <memory>

#include "core/Buffer.h"
#include "core/Callback.h"
#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/PacketStream.h"
#include "core/Ptr.h"
#include "core/Reactor.h"

namespace kestiv {

// Owned through a std::shared_ptr; everything runs on the engine's worker thread.
class IP_Peer : public std::enable_shared_from_this<IP_Peer> {
public:
    using ReceiveCallback = Callback<void(Ptr<Packet>)>;
    using CloseCallback = Callback<void(NodeId)>;

    // Both streams empty until attached. `onReceive` gets every packet either stream delivers,
    // with the peer's id as sender; `onClose` gets the peer's id once, when the first stream
    // ends (both are then closed). An HTTP line received on a link ends the link the same way.
    IP_Peer(Reactor* reactor, const NodeId& ownId, const NodeId& peerId, ReceiveCallback onReceive,
            CloseCallback onClose);
    // Closes both streams silently: no callback of this peer runs afterwards.
    virtual ~IP_Peer();
    IP_Peer(const IP_Peer&) = delete;
    IP_Peer& operator=(const IP_Peer&) = delete;

    // Sends on the stream of that kind; without it the packet waits in that stream's queue and
    // the result is true. False when the stream refused the packet (it is then unusable and the
    // caller closes it); a failed send never runs the close callback.
    bool sendControl(Ptr<Packet> packet);
    bool sendData(Ptr<Packet> packet);

    // Keeps the stream, takes over its callbacks and sends what waited for it, in order. A second
    // stream of a kind is not kept (true). False when a waiting packet could not be sent.
    bool attachControl(std::shared_ptr<PacketStream> stream);
    bool attachData(std::shared_ptr<PacketStream> stream);

    Reactor* reactor() const { return reactor_; }
    const NodeId& ownId() const { return ownId_; }
    const NodeId& peerId() const { return peerId_; }
    const std::shared_ptr<PacketStream>& controlStream() const { return control_; }
    const std::shared_ptr<PacketStream>& dataStream() const { return data_; }
    bool hasBothStreams() const { return control_ && data_; }
    // Closes the data stream and then the control stream silently, where attached.
    void closeStreams();

private:
    bool send(const std::shared_ptr<PacketStream>& stream, std::deque<Ptr<Packet>>& pending,
              Ptr<Packet> packet);
    bool attach(std::shared_ptr<PacketStream>& slot, std::deque<Ptr<Packet>>& pending,
                std::shared_ptr<PacketStream> stream);
    void installCallbacks(PacketStream& stream);
    void onPacket(std::shared_ptr<PacketStream> stream, int fd, Ptr<Buffer> header, Ptr<Buffer> payload);
    void onClosed(std::shared_ptr<PacketStream> stream, int fd);
    void reportClosed();

    Reactor* reactor_;
    NodeId ownId_;
    NodeId peerId_;
    ReceiveCallback onReceive_;
    CloseCallback onClose_;
    std::shared_ptr<PacketStream> control_;
    std::shared_ptr<PacketStream> data_;
    std::deque<Ptr<Packet>> dataPending_;
    std::deque<Ptr<Packet>> controlPending_;
    bool closeReported_ = false;
    bool sending_ = false;  // inside PacketStream::send
};

}  // namespace kestiv
