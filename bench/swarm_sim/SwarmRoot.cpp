/*
 * Plays the stream root on a virtual network, where poll takes one due packet at a time and routes
 * it by type. A self-scheduled tick every 500 ms makes the next chunk, pushes it to k started
 * clients in turn and sends heartbeats when they are due. Clients enter through link, which fixes
 * their place in order_, and they get the start message only after their first exchange hello. A
 * client is forgotten once a push stays unanswered past ackTimeoutMs. start must run before poll,
 * so that the first tick is queued and positions count from its time.
 */
#include "SwarmRoot.h"

#include <algorithm>
#include <cstring>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/DonetNode.h"
#include "support/DonetHarness.h"

namespace kestiv::swarm {

SwarmRoot::SwarmRoot(const NodeId& id, const Options& options)
    : options_(options), nextId_(2 * options.startPosition), payload_(new Buffer(options.chunkSize)), rng_(options.seed) {
    net.me = id;
    net.record = false;
    // Filled once, and sendFrame hands this same buffer to every frame.
    std::memset(payload_->data(), 0x47, payload_->size());
}

void SwarmRoot::start() {
    startMs_ = net.clock;
    lastBeat_ = net.clock;
    // A delay of 0 makes the first chunk at start time, and produce schedules each later one.
    scheduleBareEvent(net, msg::EventDonetTick, 0);
}

void SwarmRoot::link(const NodeId& client) {
    net.linked.insert(client);
    // emplace fails for a client that is already known, so a repeated link neither adds it to
    // order_ twice nor resets its state.
    if (clients_.emplace(client, Client{}).second) order_.push_back(client);
}

void SwarmRoot::poll() {
    Ptr<Packet> p = net.nextEvent();
    if (!p) return;
    auto c = clients_.find(p->sender);
    // A packet of any type from a known client clears its debt and counts as proof that it is
    // alive.
    if (c != clients_.end()) c->second.owedSince = 0;
    switch (p->type) {
    case msg::EventDonetTick: return produce();
    case msg::ScampHello: return nameContact(p->sender);
    case msg::DonetHello:
        // Only the first hello gets the start, because started stays set. A hello from a client
        // that was never linked gets nothing.
        if (c != clients_.end() && !c->second.started) {
            c->second.started = true;
            sendStart(p->sender);
        }
        return;
    case msg::DonetRequest:
        // Only requests carrying the root's own sequence are answered; other requests are dropped.
        if (msg::u32At(*p, msg::BufferRequestLayout::Sequence) == DonetNode::RootRequestSeq) answerLate(*p);
        return;
    default: return;  // acknowledgements, heartbeats, keep-alives, reports, unsubscribes
    }
}

void SwarmRoot::produce() {
    // Dropping the silent clients before the push keeps the new chunk away from clients that have
    // already timed out.
    dropSilent();
    push(nextId_++);
    // Ticks are 500 ms apart and the period is 3000 ms, so a beat goes out on every sixth tick.
    if (net.clock - lastBeat_ >= HeartbeatPeriodMs) beat();
    scheduleBareEvent(net, msg::EventDonetTick, ChunkPeriodMs);
}

// Round robin over the started clients, k different ones per chunk.
void SwarmRoot::push(u32 id) {
    u32 sent = 0;
    // tried limits the loop to one lap of order_. With fewer than k started clients, a chunk
    // reaches fewer clients, and an empty order_ never reaches the modulo. turn_ carries over
    // between chunks: with 4 started clients and k 2, one chunk goes to clients 0 and 1 and the
    // next to 2 and 3.
    for (size_t tried = 0; tried < order_.size() && sent < options_.k; ++tried) {
        const NodeId to = order_[turn_++ % order_.size()];
        Client& c = clients_[to];
        if (!c.started) continue;
        sendFrame(to, id);
        // Only the earliest unanswered push is kept, so later pushes do not extend the timeout.
        if (c.owedSince == 0) c.owedSince = net.clock;
        ++pushed;
        ++sent;
    }
}

void SwarmRoot::beat() {
    lastBeat_ = net.clock;
    ++beats_;
    for (const NodeId& c : order_) sendRootHeartbeat(beats_, net, c);
}

void SwarmRoot::nameContact(const NodeId& joiner) {
    NodeId contact = joiner;
    // With one client or none, the joiner becomes its own contact. Otherwise the root redraws
    // until the contact differs from the joiner.
    if (order_.size() > 1) {
        do contact = order_[rng_() % order_.size()];
        while (contact == joiner);
    }
    u8 h[msg::ContactLayout::Length] = {};
    putBe16(h, msg::ScampContact);
    contact.toWire(h + msg::ContactLayout::Contact);
    net.newPacket(joiner, new Packet(net.me, sizeof h, h, nullptr));
}

void SwarmRoot::sendStart(const NodeId& to) {
    // The position advances one per second of stream time, so 2500 ms after start gives
    // startPosition + 2.
    const u32 position = options_.startPosition + u32((net.clock - startMs_) / 1000);
    net.newPacket(to, test::startMessage(net.me, position, msg::StartLayout::ModeWithSettings, options_.settings));
    net.newPacket(to, test::metadataFrame(net.me, MetadataId, std::string(188, '\x47')));
}

void SwarmRoot::answerLate(const Packet& request) {
    ++lateRequests;
    const u32 base = msg::u32At(request, msg::BufferRequestLayout::Base);
    const u64 map = msg::u64At(request, msg::BufferRequestLayout::Map);
    for (u32 i = 0; i < 64; ++i) {
        const u32 id = base + i;
        // Bit 63 - i marks id base + i, most significant bit first. The root skips ids it has not
        // made yet and ids more than Held behind nextId_. With nextId_ at 200100, only ids 200036
        // to 200099 can go out.
        if (!((map >> (63 - i)) & 1) || id >= nextId_ || nextId_ - id > Held) continue;
        sendFrame(request.sender, id);
        ++lateFrames;
    }
}

void SwarmRoot::sendFrame(const NodeId& to, u32 id) {
    sendMpegFrame(to, id, 0, MetadataId, 0, 0, payload_, net);
}

void SwarmRoot::dropSilent() {
    std::vector<NodeId> gone;
    // Ids are gathered first because forget erases entries from clients_ while this loop walks it.
    for (const auto& [id, c] : clients_)
        if (c.owedSince != 0 && net.clock - c.owedSince > options_.ackTimeoutMs) gone.push_back(id);
    for (const NodeId& id : gone) forget(id);
}

void SwarmRoot::forget(const NodeId& client) {
    clients_.erase(client);
    std::erase(order_, client);
    net.dropPeer(client);
    ++dropped;
}

}  // namespace kestiv::swarm
