/*
 * Sets up the client node's link to its root and its links to other peers. connectRoot opens a
 * data connector and a control connector and starts the NAT client. onRootLinkConnected wraps each
 * connected socket in a packet stream and attaches it to the root peer. When both streams are
 * attached and onNattReady has fired, setRootState(RootUp) greets the root and puts it in the peer
 * map. Failures and a closed root go through disconnectRoot and a RootFailed report to the stored
 * callback, while stream pairs from the NAT client become peers through linkPeer.
 */
#include "net/IP_ClientNetwork.h"

#include <sys/socket.h>

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "core/SelectReactor.h"

namespace kestiv {

namespace {

// Size requested for the data link's socket receive buffer before its connect starts.
constexpr int RootDataReceiveBuffer = 262144;
const TimeValue RootConnectTimeout = TimeValue::fromSeconds(30);

}  // namespace

std::shared_ptr<ClientNetwork> IP_ClientNetwork::create(NodeId id, int psx, int psy) {
    return std::make_shared<IP_ClientNetwork>(id, psx, psy);
}

IP_ClientNetwork::IP_ClientNetwork(NodeId id, int psx, int psy)
    : ownId_(id), receiveBufferSize_(psx), sendBufferSize_(psy) {}

IP_ClientNetwork::~IP_ClientNetwork() {
    natt_.reset();
    rootPeer_.reset();
}

int IP_ClientNetwork::connectRoot(Callback<void(int)> onState, NodeId root, int nattPort) {
    onState_ = onState;
    // Any earlier root, its connectors and its NAT client are cleared before new ones are made;
    // the callback is stored first and is not called by this.
    disconnectRoot();
    Reactor* reactor = SelectReactor::instance();
    // The root peer starts with an invalid own id. It is held only in a local until both connects
    // have started.
    auto rootPeer = std::make_shared<IP_Peer>(reactor, NodeId(), root, makeCallback<&IP_ClientNetwork::onRootPacket>(this),
                                              makeCallback<&IP_ClientNetwork::onRootClosed>(this));
    const auto linkDone = makeCallback<&IP_ClientNetwork::onRootLinkConnected>(this);
    Ptr<Connector> data(new Connector(reactor, linkDone, makeSockAddr(root.ip, root.dPort)));
    growSocketBuffer(data->fd(), RootDataReceiveBuffer, SO_RCVBUF);
    // A failing connect returns its nonzero result before anything reaches the members, so the
    // locals of this attempt are released on return.
    if (int result = data->connect(RootConnectTimeout)) return result;
    Ptr<Connector> control(new Connector(reactor, linkDone, root.toSockAddr()));
    if (int result = control->connect(RootConnectTimeout)) return result;
    rootPeer_ = rootPeer;
    dataConnector_ = data;
    controlConnector_ = control;
    natt_ = new Natt3Client(reactor, receiveBufferSize_, sendBufferSize_, makeSockAddr(ownId_.ip, ownId_.cPort),
                            makeSockAddr(root.ip, u16(nattPort)), makeCallback<&IP_ClientNetwork::onNattReady>(this),
                            makeCallback<&IP_ClientNetwork::onPeerStreams>(this));
    return 0;
}

void IP_ClientNetwork::disconnectRoot() {
    if (rootPeer_ && rootPeer_->peerId().valid) dropPeer(rootPeer_->peerId());
    clearEvents();
    rootPeer_.reset();
    rootState_ = RootIdle;
    // A callback of the NAT client may be running: it holds its own reference until it returns.
    natt_.reset();
    nattReady_ = false;
    controlConnector_.reset();
    dataConnector_.reset();
}

// A negative fd marks a link that did not connect.
void IP_ClientNetwork::onRootLinkConnected(Ptr<Connector> connector, const sockaddr_in&, int fd) {
    if (fd < 0) return setRootState(RootFailed);
    if (!rootPeer_) {
        closeSocket(fd);
        throw Exception("bad state", __FILE__, __LINE__);
    }
    std::shared_ptr<PacketStream> stream;
    try {
        stream = std::make_shared<PacketStream>(SelectReactor::instance(), fd, PacketStream::PacketCallback(),
                                                PacketStream::CloseCallback(), TimeValue(0));
    } catch (...) {
        closeSocket(fd);
        return setRootState(RootFailed);
    }
    // The connector tells which link came up. Each one is released once its stream is attached, so
    // a second report from the same connector matches neither and throws.
    if (connector == dataConnector_) {
        rootPeer_->attachData(stream);
        dataConnector_.reset();
    } else if (connector == controlConnector_) {
        rootPeer_->attachControl(stream);
        controlConnector_.reset();
    } else {
        throw Exception("bad state", __FILE__, __LINE__);
    }
    // RootUp needs both streams and a ready NAT client; whichever of this method and onNattReady
    // runs last makes the switch.
    if (nattReady_ && rootPeer_->hasBothStreams()) setRootState(RootUp);
}

void IP_ClientNetwork::onNattReady(Natt3Client*) {
    nattReady_ = true;
    if (rootPeer_ && rootPeer_->hasBothStreams()) setRootState(RootUp);
}

// A repeated state is ignored. RootUp does not call the callback here: greetRoot does so only
// after the hello is sent.
void IP_ClientNetwork::setRootState(int state) {
    if (state == rootState_) return;
    rootState_ = state;
    if (state == RootUp) return greetRoot();
    if (state == RootFailed) {
        // disconnectRoot sets rootState_ back to RootIdle before the callback runs.
        disconnectRoot();
        onState_(RootFailed);
    }
}

void IP_ClientNetwork::greetRoot() {
    if (!nattReady_ || !rootPeer_ || !rootPeer_->hasBothStreams()) throw Exception("bad state", __FILE__, __LINE__);
    const NodeId me = myId();
    // The hello carries the node's own id in the layout of a peer event: type, ip, dPort, cPort.
    Ptr<Packet> hello = msg::makePeerEvent(msg::LinkHello, me, me);
    std::shared_ptr<IP_Peer> root = rootPeer_;
    // The && skips the control send when the data send fails. Only a root that took both hellos
    // enters the peer map, where disconnectRoot's dropPeer can find it.
    if (root->sendData(hello) && root->sendControl(hello)) {
        peers_[root->peerId()] = root;
        onState_(RootUp);
        return;
    }
    root->closeStreams();
    // rootState_ is RootUp at this point, so the change to RootFailed goes through and tears the
    // root down.
    setRootState(RootFailed);
}

void IP_ClientNetwork::onRootPacket(Ptr<Packet> packet) {
    // Hellos from the root are dropped; every other packet is queued as an event due now.
    if (packet->type == msg::LinkHello) return;
    queueEvent(packet);
}

void IP_ClientNetwork::onRootClosed(NodeId) {
    // A close after a failure was already recorded is not reported again.
    if (rootState_ == RootFailed) return;
    rootState_ = RootFailed;
    disconnectRoot();
    onState_(RootFailed);
}

NodeId IP_ClientNetwork::myId() const { return nattReady_ && natt_ ? natt_->nodeId() : NodeId(); }

void IP_ClientNetwork::connectPeer(const NodeId& peer) {
    if (hasPeer(peer)) return;
    connectViaNatt(makeSockAddr(peer.ip, peer.cPort), makeSockAddr(peer.ip, peer.dPort));
}

// The local copy keeps its own reference to the NAT client for the duration of requestConnection.
bool IP_ClientNetwork::connectViaNatt(sockaddr_in control, sockaddr_in data) {
    if (!natt_) return false;
    Ptr<Natt3Client> natt = natt_;
    natt->requestConnection(EndPoint::fromSockAddr(control), EndPoint::fromSockAddr(data));
    return true;
}

void IP_ClientNetwork::onPeerStreams(EndPoint control, std::shared_ptr<PacketStream> controlStream, EndPoint data,
                                     std::shared_ptr<PacketStream> dataStream) {
    if (!controlStream || !dataStream) return;  // the traversal failed
    // The peer id is built from the control endpoint's address and port and the data endpoint's
    // port.
    const NodeId id(control.ip(), control.port(), data.port());
    try {
        linkPeer(id, std::move(controlStream), std::move(dataStream));
    } catch (...) {
        // the streams go with this call; nothing is posted
    }
}

void IP_ClientNetwork::linkPeer(const NodeId& id, std::shared_ptr<PacketStream> controlStream,
                                std::shared_ptr<PacketStream> dataStream) {
    auto it = peers_.find(id);
    // A peer already in the map gets the new streams; otherwise a new entry is added.
    if (it == peers_.end()) it = addPeer(id);
    std::shared_ptr<IP_Peer> peer = it->second;
    // A stream that cannot be attached is closed here; when the data stream fails, the control
    // stream is never attached. Either way the peer entry stays in the map and no event is queued.
    if (!peer->attachData(dataStream)) {
        dataStream->close();
        return;
    }
    if (!peer->attachControl(controlStream)) {
        controlStream->close();
        return;
    }
    queueEvent(msg::makePeerEvent(msg::EventPeerLinked, myId(), id));
}

}  // namespace kestiv
