// NodeTestAccess: test-only access to a membership node's views, state and random source.
#pragma once

#include <utility>

#include "core/Ptr.h"
#include "core/Random.h"
#include "overlay/Node.h"

namespace kestiv {

// Lets a test put a node into the state it needs without a message exchange.
struct NodeTestAccess {
    static NodeList& partialView(Node& node) { return node.partialView_; }
    static NodeList& inView(Node& node) { return node.inView_; }
    static void setState(Node& node, int state) { node.state_ = state; }
    static void setRandom(Node& node, Ptr<Random> random) { node.random_ = std::move(random); }
};

}  // namespace kestiv
