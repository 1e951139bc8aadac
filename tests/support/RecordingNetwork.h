// Test helper: a Network that links every peer and keeps what is sent to it.
#pragma once

#include <utility>
#include <vector>

#include "net/Network.h"

namespace kestiv::test {

class RecordingNetwork : public Network {
public:
    bool hasPeer(const NodeId&) const override { return true; }
    void connectPeer(const NodeId&) override {}
    void dropPeer(const NodeId&) override {}
    bool hasEvent() const override { return false; }
    void newPacket(const NodeId& to, Ptr<Packet> packet) override { sent.emplace_back(to, packet); }
    void schedule(u64, Ptr<Packet>) override {}
    Ptr<Packet> nextEvent() override { return nullptr; }
    NodeId myId() const override { return NodeId(0x0A000009, 1, 2); }
    u64 nowMs() const override { return 0; }
    u64 steadyMs() const override { return 0; }

    std::vector<std::pair<NodeId, Ptr<Packet>>> sent;
};

}  // namespace kestiv::test
