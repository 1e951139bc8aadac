/*
 * Decides when each packet lands: the sender's uplink sends bytes in FIFO order at its capacity,
 * and then the pair's latency is added. arrival also counts bytes, packets and payload for each
 * message type, keeping the root apart from the clients. Uplinks are keyed by address and created
 * on first use with capacity 0, which means unlimited.
 */
#include "UplinkModel.h"

#include <algorithm>
#include <cmath>

namespace kestiv::swarm {

namespace {

// splitmix64: a well-mixed 64-bit value from any input.
u64 mix(u64 x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

UplinkModel::UplinkModel(u64 seed, u32 minLatencyMs, u32 maxLatencyMs)
    : seed_(seed), minLatency_(minLatencyMs), span_(maxLatencyMs - minLatencyMs + 1) {}

void UplinkModel::setCapacity(const NodeId& id, double bytesPerSecond) {
    uplinks_[id.ip].bytesPerMs = bytesPerSecond / 1000.0;
}

u32 UplinkModel::latency(const NodeId& a, const NodeId& b) const {
    // Putting the lower address first makes the hash, and so the latency, the same in both
    // directions.
    const u64 lo = std::min(a.ip, b.ip), hi = std::max(a.ip, b.ip);
    return minLatency_ + u32(mix(seed_ ^ mix(lo << 32 | hi)) % span_);
}

u64 UplinkModel::leave(u64 now, const NodeId& from, u64 bytes) {
    Uplink& up = uplinks_[from.ip];
    // An unlimited uplink sends at once and touches neither busyUntil nor the longest wait.
    if (up.bytesPerMs == 0) return now;
    const double start = std::max(double(now), up.busyUntil);
    longestWait_ = std::max(longestWait_, start - double(now));
    // At 100000 B/s, bytesPerMs is 100, so a 50000-byte frame on an idle uplink at 1000 ms keeps
    // it busy until 1500 ms. The result is rounded up to whole milliseconds.
    up.busyUntil = start + double(bytes) / up.bytesPerMs;
    return u64(std::ceil(up.busyUntil));
}

u64 UplinkModel::arrival(u64 now, const NodeId& from, const NodeId& to, const Packet& packet) {
    const u64 payload = packet.payload() ? packet.payload()->size() : 0;
    const u64 bytes = u64(packet.headerLength) + payload;
    Traffic& t = (from == root_ ? *rootTraffic_ : *clientTraffic_)[packet.type];
    t.bytes += bytes;
    t.packets += 1;
    t.payloadBytes += payload;
    return leave(now, from, bytes) + latency(from, to);
}

u64 UplinkModel::closeArrival(u64 now, const NodeId& from, const NodeId& to) {
    // A close is treated as a packet of 0 bytes: it waits behind the queue but adds no sending
    // time.
    return leave(now, from, 0) + latency(from, to);
}

u64 UplinkModel::linkUp(u64 now, const NodeId& from, const NodeId& to) { return now + 3 * u64(latency(from, to)); }

}  // namespace kestiv::swarm
