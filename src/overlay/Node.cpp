/*
 * Constructs a Node by copying the hello marker's eight characters without the terminator, which
 * the static_assert requires to follow them.
 */
#include "overlay/Node.h"

#include <cstring>

#include "core/MessageTypes.h"

namespace kestiv {

static_assert(sizeof(msg::ScampHelloMarker) == Node::HelloMarkerSize + 1,
              "the hello marker is eight characters");

Node::Node(std::shared_ptr<Network> net) : network_(std::move(net)), random_(Random::instance()) {
    std::memcpy(helloMarker_, msg::ScampHelloMarker, HelloMarkerSize);
}

}  // namespace kestiv
