// UplinkModel: each member's upload capacity and FIFO uplink queue, a latency per pair, and the
// bytes every member sends, by message type.
#pragma once

#include <array>
#include <memory>
#include <unordered_map>

#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Types.h"
#include "support/VirtualSwitch.h"

namespace kestiv::swarm {

// Bytes and packets of one message type.
struct Traffic {
    u64 bytes = 0;
    u64 packets = 0;
    u64 payloadBytes = 0;
};

// Per message type (the u16 type), what one kind of sender put on the wire.
using TrafficTable = std::array<Traffic, 0x10000>;

// A packet leaves its sender when the sender's uplink has sent everything queued before it, at
// the sender's capacity (a FIFO: control messages wait behind frames), and arrives one latency
// later. The latency of a pair is drawn once, uniformly from [minLatency, maxLatency] ms, from
// the seed and the two ids, so it needs no table and is the same both ways. A link comes up
// after three latencies (connect, accept and hello); a close travels like an empty packet.
class UplinkModel : public test::LinkModel {
public:
    UplinkModel(u64 seed, u32 minLatencyMs, u32 maxLatencyMs);

    // Upload capacity of `id` in bytes per second; 0 (also for an unknown member) is unlimited.
    void setCapacity(const NodeId& id, double bytesPerSecond);
    // `root` is counted apart from the clients.
    void setRoot(const NodeId& root) { root_ = root; }

    u64 arrival(u64 now, const NodeId& from, const NodeId& to, const Packet& packet) override;
    u64 closeArrival(u64 now, const NodeId& from, const NodeId& to) override;
    u64 linkUp(u64 now, const NodeId& from, const NodeId& to) override;

    u32 latency(const NodeId& a, const NodeId& b) const;
    // What the root and what the clients sent.
    const TrafficTable& rootTraffic() const { return *rootTraffic_; }
    const TrafficTable& clientTraffic() const { return *clientTraffic_; }
    // Longest time a packet waited in an uplink queue before its first byte left, in ms.
    double longestQueueWait() const { return longestWait_; }

private:
    struct Uplink {
        double bytesPerMs = 0;  // 0: unlimited
        double busyUntil = 0;   // when the last queued byte has left, ms
    };

    u64 leave(u64 now, const NodeId& from, u64 bytes);

    u64 seed_;
    u32 minLatency_, span_;
    NodeId root_;
    std::unordered_map<u32, Uplink> uplinks_;  // by address: every member has its own
    std::unique_ptr<TrafficTable> rootTraffic_ = std::make_unique<TrafficTable>();
    std::unique_ptr<TrafficTable> clientTraffic_ = std::make_unique<TrafficTable>();
    double longestWait_ = 0;
};

}  // namespace kestiv::swarm
