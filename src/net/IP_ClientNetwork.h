// IP_ClientNetwork: the client node's network: root links, NAT traversal and peers it delivers.
#pragma once

#include <netinet/in.h>

#include <memory>

#include "core/Callback.h"
#include "core/Connector.h"
#include "core/EndPoint.h"
#include "core/NodeId.h"
#include "core/PacketStream.h"
#include "core/Ptr.h"
#include "net/IP_Network.h"
#include "net/IP_Peer.h"
#include "net/Network.h"
#include "net/natt/Natt3Client.h"

namespace kestiv {

// Links the node to its root over a data and a control link, runs the NAT client against the
// root's rendezvous port, greets the root with 0x1001 on both links once both are up and the
// NAT client knows the node's public identity, and turns traversed stream pairs into peers
// (event 0x2002). Worker thread only.
class IP_ClientNetwork : public virtual IP_Network, public virtual ClientNetwork {
public:
    // Root link states reported to the connectRoot callback.
    enum RootState { RootIdle = 0, RootUp = 1, RootFailed = 2 };

    // `id` is the node's configured identity (its address and control port are the local
    // address of NAT traversal); `psx` and `psy` the data side's receive and send buffer sizes.
    static std::shared_ptr<ClientNetwork> create(NodeId id, int psx, int psy);
    IP_ClientNetwork(NodeId id, int psx, int psy);
    ~IP_ClientNetwork() override;

    // Leaves any previous root, then connects both links (30 s each) and starts the NAT client.
    // 0 when both connects started, else the failing connect's result (nothing is left running).
    int connectRoot(Callback<void(int)> onState, NodeId root, int nattPort) override;
    // Drops the root from the peer map, empties the timed queue and ends NAT traversal; other
    // peers stay. Does not call the root-link callback.
    void disconnectRoot() override;
    // The public identity once the NAT client is ready; an invalid id before.
    NodeId myId() const override;
    // Asks the NAT client for a link to `peer` unless it is already in the peer map.
    void connectPeer(const NodeId& peer) override;
    // False without a NAT client; else queues the request for the two addresses.
    virtual bool connectViaNatt(sockaddr_in control, sockaddr_in data);

    int rootState() const { return rootState_; }
    bool nattReady() const { return nattReady_; }
    const Ptr<Natt3Client>& nattClient() const { return natt_; }
    const std::shared_ptr<IP_Peer>& rootPeer() const { return rootPeer_; }

private:
    void onRootLinkConnected(Ptr<Connector> connector, const sockaddr_in& target, int fd);
    void onNattReady(Natt3Client* client);
    void setRootState(int state);
    void greetRoot();
    void onRootPacket(Ptr<Packet> packet);
    void onRootClosed(NodeId id);
    void onPeerStreams(EndPoint control, std::shared_ptr<PacketStream> controlStream, EndPoint data,
                       std::shared_ptr<PacketStream> dataStream);
    void linkPeer(const NodeId& id, std::shared_ptr<PacketStream> controlStream,
                  std::shared_ptr<PacketStream> dataStream);

    int rootState_ = RootIdle;
    Callback<void(int)> onState_;
    Ptr<Connector> dataConnector_;
    Ptr<Connector> controlConnector_;
    NodeId ownId_;
    Ptr<Natt3Client> natt_;
    std::shared_ptr<IP_Peer> rootPeer_;
    bool nattReady_ = false;
    int receiveBufferSize_;
    int sendBufferSize_;
};

}  // namespace kestiv
