// SwarmRoot: the channel's root for the swarm simulation, on a virtual network.
#pragma once

#include <map>
#include <random>
#include <vector>

#include "core/Buffer.h"
#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/Types.h"
#include "support/VirtualNetwork.h"

namespace kestiv::swarm {

// What the test bed's root does for its clients, without sockets: it names a contact for every
// membership hello (a random other client, or the client itself when it is alone), answers a
// client's first exchange hello with the start message (its current position, mode 2, a
// settings record) followed by the metadata item, beats every 3 s to every client, makes chunks
// 2p and 2p + 1 during position p (one every 500 ms) and pushes each to k started clients in
// turn, and answers late requests (sequence all ones) with the frames of its last 64 ids.
// A client that stays silent for ackTimeoutMs after a push (it acknowledges every frame it
// takes) has left: the root drops its link and pushes to others.
class SwarmRoot {
public:
    struct Options {
        u32 startPosition = 100000;
        u32 chunkSize = 50000;
        u32 k = 2;
        std::vector<u8> settings;  // the 25-byte runtime settings record
        u64 ackTimeoutMs = 10000;
        u64 seed = 1;
    };
    static constexpr u64 ChunkPeriodMs = 500;
    static constexpr u64 HeartbeatPeriodMs = 3000;
    static constexpr u32 MetadataId = 1;
    static constexpr u32 Held = 64;

    SwarmRoot(const NodeId& id, const Options& options);

    // Starts the chunk source at the network's current time (position startPosition).
    void start();
    // The link to `client` is up (the client links the root on its side).
    void link(const NodeId& client);
    // Takes one due packet and handles it.
    void poll();

    test::VirtualNetwork net;
    u64 pushed = 0;        // frames pushed to clients
    u64 lateFrames = 0;    // frames sent on the late route
    u64 lateRequests = 0;  // late requests received
    u64 dropped = 0;       // clients dropped as gone
    u32 nextId() const { return nextId_; }

private:
    struct Client {
        bool started = false;  // the start message went out
        u64 owedSince = 0;     // first push not followed by any packet from the client; 0: none
    };

    void produce();
    void push(u32 id);
    void beat();
    void nameContact(const NodeId& joiner);
    void sendStart(const NodeId& to);
    void answerLate(const Packet& request);
    void sendFrame(const NodeId& to, u32 id);
    void dropSilent();
    void forget(const NodeId& client);

    Options options_;
    u64 startMs_ = 0;
    u32 nextId_;
    u64 beats_ = 0;
    u64 lastBeat_ = 0;
    size_t turn_ = 0;
    Ptr<Buffer> payload_;  // every chunk carries these bytes
    std::map<NodeId, Client> clients_;
    std::vector<NodeId> order_;  // clients in joining order: contacts and pushes draw from it
    std::mt19937_64 rng_;
};

}  // namespace kestiv::swarm
