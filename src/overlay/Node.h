// Node: the abstract membership node with its two views of the overlay.
#pragma once

#include <memory>

#include "core/NodeId.h"
#include "core/Ptr.h"
#include "core/Random.h"
#include "core/Types.h"
#include "net/Network.h"
#include "overlay/NodeList.h"

namespace kestiv {

// Keeps the node's PartialView (peers it has taken in and sends its heartbeats to) and its
// InView (peers that hold it in their own PartialView). Always held through Ptr. Engine worker
// thread only; nothing is locked.
class Node : public PtrInterface<Node> {
public:
    // Values of state().
    enum State {
        Constructed = 0,
        HelloSent = 1,
        ContactNamed = 2,
        SubscriptionAccepted = 3,
        Idle = 4,
    };
    static constexpr int HelloMarkerSize = 8;

    // Shares `network`, takes the process-wide random source; both views empty, state 0.
    explicit Node(std::shared_ptr<Network> network);
    ~Node() override = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Greets `root` and (re)enters its overlay.
    virtual void join(const NodeId& root) = 0;
    // Leaves the overlay; the views are kept.
    virtual void leave() = 0;
    // Goes idle without sending anything.
    virtual void setIdle() = 0;
    // Handles at most one due packet of the network's queue.
    virtual void pollNetwork() = 0;

    const std::shared_ptr<Network>& network() const { return network_; }
    const NodeList& partialView() const { return partialView_; }
    const NodeList& inView() const { return inView_; }
    int state() const { return state_; }

protected:
    std::shared_ptr<Network> network_;
    Ptr<Random> random_;
    NodeList partialView_;
    NodeList inView_;
    int state_ = Constructed;
    // Identifies the client kind to the root in every hello; never changes.
    u8 helloMarker_[HelloMarkerSize];

private:
    friend struct NodeTestAccess;
};

}  // namespace kestiv
