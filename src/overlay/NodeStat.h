// NodeStat: the node's own statistics and the 4446-byte node report record (message 0x7905).
#pragma once

#include <array>
#include <map>
#include <memory>

#include "core/Buffer.h"
#include "core/NodeId.h"
#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv {

// A NAT statistics list: per-address pairs of values, ordered by IPv4 address, then port.
class NattStat {
public:
    // A sockaddr_in in its 16-byte stored form (see StatRecord::addressBlock).
    using Address = std::array<u8, 16>;
    struct EndPointNattStat {
        u8 first = 0;
        u8 second = 0;
    };
    struct AddressOrder {
        bool operator()(const Address& a, const Address& b) const;
    };
    using Map = std::map<Address, std::shared_ptr<EndPointNattStat>, AddressOrder>;

    Map items;
};

// One per process. The report record is kept in wire byte order at all times; the accessors
// convert each field where they touch it. Worker thread only; not locked.
class NodeStat {
public:
    static constexpr u32 RecordSize = 4446;
    static constexpr u16 Version = 4;
    static constexpr int MaxPeers = 64;
    static constexpr int MaxNattItems = 64;
    static constexpr int HopBuckets = 22;

    // The u32 words of the record after the NAT lists, by offset.
    enum Word : u32 {
        PeriodStart = 4358,
        ReportPosition = 4362,
        StartPosition = 4366,
        LeavePosition = 4370,
        MissedChunks = 4390,
        SkippedChunks = 4394,
        LateFetches = 4398,
    };

    struct PeerStat {
        NodeId peer;
        u32 receivedBytes = 0;
        u32 receivedFrames = 0;
        u32 sentBytes = 0;
        u32 sentFrames = 0;
        u32 lateReceivedBytes = 0;
        u32 lateReceivedFrames = 0;
    };
    using PeerMap = std::map<NodeId, std::shared_ptr<PeerStat>>;

    // Invalid id, all-zero record, no peers, no NAT lists.
    NodeStat() = default;

    // The node's own statistics, created on first use.
    static NodeStat* instance();
    // Frees the node's own statistics; the next instance() creates a fresh one.
    static void destroy();

    const NodeId& id() const { return id_; }
    void setId(const NodeId& id) { id_ = id; }

    // Adds a zero-counter entry unless `peer` has one already.
    void addPeer(const NodeId& peer);
    // Removes `peer`'s entry, if any.
    void erasePeer(const NodeId& peer);
    // Counts one received frame (also as late when `late`) and its hop count (capped at 21).
    // Creates the peer's entry when missing.
    void countReceived(const NodeId& peer, u32 bytes, u16 hops, bool late);
    // Counts one frame served to `peer`, creating its entry when missing.
    void countSent(const NodeId& peer, u32 bytes);

    // Positions := all ones; reserved words, counters and hop buckets := 0; NAT lists emptied.
    // The peer map and the record's peer entries are kept.
    void reset();
    // Sets the six counters of every peer to 0.
    void zeroPeerCounters();
    // reset(), the peer map emptied, then the start and period-start positions := position.
    void resetWithStart(u32 position);
    // Replaces each NAT list for which a non-empty pointer is given.
    void setNattLists(std::shared_ptr<NattStat> first, std::shared_ptr<NattStat> second);

    // Writes the peer and NAT areas into the record (at most 64 entries each, in map order)
    // and returns a new 4446-byte copy of the whole record.
    Ptr<Buffer> serialize();
    // Reads a received record. Throws Exception for a version other than 4, a missing or
    // wrongly sized buffer, or a peer or NAT item count above 64; reads nothing outside it.
    static NodeStat deserialize(const NodeId& from, u16 version, Ptr<Buffer> buffer);

    u32 word(Word w) const;
    void setWord(Word w, u32 value);
    // Adds one to the word (wrapping).
    void incrementWord(Word w);
    // Frames received with hop count k (k = 21: 21 or more).
    u16 hopBucket(int k) const;

    const PeerMap& peers() const { return peers_; }
    const std::shared_ptr<NattStat>& firstNattList() const { return natt_[0]; }
    const std::shared_ptr<NattStat>& secondNattList() const { return natt_[1]; }
    const std::array<u8, RecordSize>& record() const { return record_; }

private:
    PeerStat& entryFor(const NodeId& peer);
    void writePeers();
    void writeNattList(u32 offset, const std::shared_ptr<NattStat>& list);
    void readPeers();
    std::shared_ptr<NattStat> readNattList(u32 offset) const;

    NodeId id_;
    std::array<u8, RecordSize> record_{};
    PeerMap peers_;
    std::shared_ptr<NattStat> natt_[2];
};

}  // namespace kestiv
