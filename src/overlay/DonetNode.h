// DonetNode: the chunk exchange half of a client node (window, buffer maps, requests, serving).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Buffer.h"
#include "core/Callback.h"
#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/Types.h"
#include "net/Network.h"
#include "overlay/BufferPool.h"
#include "overlay/DonetConfig.h"
#include "overlay/IdWindow.h"
#include "overlay/NodeList.h"
#include "overlay/PartnerMap.h"
#include "overlay/ScampNode.h"
#include "overlay/StatManager.h"

namespace kestiv {

// One per engine, beside the membership node whose two views are its partners. It learns the
// channel's position from the root's start message, keeps a 64-id window that moves by two
// ids per second, exchanges buffer maps with its partners, asks them (and the CDN host or the
// root for late chunks) for what it misses, serves what they ask for, and stores every frame it
// takes in the chunk ring. Held through Ptr; everything runs on the engine's worker thread
// except pctBuffered, which the engine publishes.
//
// Input from the wire never throws out of dispatchPacket (only a type outside the catalogue,
// which the links never deliver, does): short headers, frames whose stated length or id does
// not fit, start messages and CDN announcements from anyone but the root, and request replies
// outside the window are dropped.
class DonetNode : public PtrInterface<DonetNode> {
public:
    class CdnProxy;
    using MetadataCallback = Callback<void(u32 id, Ptr<Buffer> item)>;
    using Chunk = BufferPool::Chunk;

    static constexpr u32 NoPosition = 0xFFFFFFFF;
    static constexpr u32 NoId = 0xFFFFFFFF;
    // The keep-alive chain's first delay after a start message.
    static constexpr u64 FirstKeepAliveDelay = 120000;
    // Positions without a buffer map after which a partner is dropped as silent.
    static constexpr u32 SilenceLimit = 5;
    // Serving budget per tick: frames that may be unacknowledged by all partners together.
    static constexpr u32 ServingBudget = 6;
    // Most requests queued or in flight per partner.
    static constexpr u32 PerPartnerLimit = 2;
    // A chunk granted this often is neither offered nor granted again (one more for a chunk
    // that came at most one hop from the root).
    static constexpr u32 ServedEnough = 4;
    // Frames whose id lies more than this beyond the window end are refused.
    static constexpr u32 FutureLimit = 64;
    // The sequence number of requests for late chunks sent to the root.
    static constexpr u32 RootRequestSeq = 0xFFFFFFFF;
    // Stands as the supplier of chunks fetched from the CDN host; names no node, never sent.
    static const NodeId CdnMarker;

    // An entry of the serving queue.
    struct ServeRequest {
        Chunk chunk;
        NodeId requester;
    };
    // This node's request for one chunk.
    struct OutstandingRequest {
        u8 requested = 0;
        NodeId supplier;
        u32 seq = 0;
    };

    // Takes the network from `scamp`, copies `config`, uses `pool` (a ring of its own on the
    // copied parameters when null) and makes its CDN proxy. Not joined; position unknown.
    DonetNode(Ptr<ScampNode> scamp, const DonetConfig& config, Ptr<BufferPool> pool,
              MetadataCallback metadata);
    // Leaves first when joined (leave messages, final report, membership leave).
    ~DonetNode() override;
    DonetNode(const DonetNode&) = delete;
    DonetNode& operator=(const DonetNode&) = delete;

    // ---- lifecycle, dispatch and upkeep ----

    // Takes one due packet and dispatches it; drops it while the membership node is idle.
    virtual void pollNetwork();
    // By class: events, frames, membership and exchange messages; other classes are dropped.
    virtual void dispatchPacket(Ptr<Packet> packet);
    // Exchange messages 0x7901 to 0x790C. Throws Exception "Unknown packet in
    // DonetNode::parseDonetPacket()" for another type of the class (the links never deliver one).
    virtual void parseDonetPacket(Ptr<Packet> packet);
    // The tick, report, keep-alive and peer closed/dropped events; others go to the membership
    // node.
    virtual void parseEvent(Ptr<Packet> event);
    // Frames 0x5000 and metadata 0x5001 (taken from the root only). Throws Exception "Unknown
    // packet in DonetNode::parseMpegFrame()" for another type of the class.
    void parseMpegFrame(Ptr<Packet> packet);
    // Arms the tick (once) and greets `root` with 0x7908.
    virtual void join(const NodeId& root);
    // When joined: final report, 0x790A to every partner, membership leave, and back to the
    // state after construction (the settings sender, channel, CDN proxy and config stay).
    virtual void leave();
    virtual void startTicking();
    // The root's start message 0x7909: position, runtime settings, lateFetch.
    virtual void onSettings(Ptr<Packet> packet);
    virtual void advancePosition();
    virtual void maintainPartners(const NodeList& partners);
    virtual void rollStatWindows() {}
    // Stores a frame in the ring (hop count raised by one) and acknowledges it to a valid
    // sender. A frame with a short header, a length field that differs from its payload or a
    // type other than 0x5000 is dropped. One whose id lies outside the window (any id before the
    // first start message) is acknowledged but not stored: the sender counts what goes
    // unacknowledged against this node.
    virtual void acceptFrame(Ptr<Packet> frame);
    // A partner's buffer map; ignored unless the sender is in one of the two views.
    virtual void onBufferMap(const NodeId& from, const PartnerMap& map);
    virtual void deliverMetadata(u32 id, Ptr<Buffer> item);
    virtual void sendBufferAck(const NodeId& to, u32 id);
    // Re-requests what `peer` still owed, forgets its tables and removes it from the
    // membership views (which drops its link).
    virtual void removePartner(const NodeId& peer);
    virtual void onPing(const NodeId& from);
    virtual void notePacketFrom(const NodeId&) {}
    virtual void sendKeepAlive();
    virtual void onDonetHello(const NodeId&) {}
    virtual void onNodeStatReport(Ptr<Packet> packet);
    virtual void onDonetLeave(const NodeId& from);
    virtual void onKeepAlive(const NodeId&) {}
    // The node report 0x7905 to the root (when the settings allow) and the report's reset.
    void sendNodeReport();
    static void scheduleReportEvent(Network& network, u64 delayMs);

    // ---- requester side ----

    // Asks the CDN host, or else the root, for the missing chunks of the late range.
    virtual void requestMissing();
    // Assigns the window's missing chunks to the partners that offer them and sends requests.
    virtual void computeSchedule(const NodeList& partners);
    // True when `peer`'s last map offers `id` within its credit, and fewer than two requests
    // were planned for it in this run.
    virtual bool peerHas(const NodeId& peer, u32 id, u32 planned) const;
    // The peer's credit minus `planned`, at least 0.
    virtual u32 supplierScore(const NodeId& peer, u32 planned) const;
    virtual void recordRequest(u32 base, u32 offset, const NodeId& supplier);
    // One 0x7902 to `supplier` asking again for every chunk in flight with it.
    virtual void requestBuffer(u32 base, const NodeId& supplier);
    // A supplier's 0x7903: refused chunks are re-requested from another candidate.
    void onRequestReply(const NodeId& from, u32 seq, u32 base, u64 granted);
    virtual void retryRequest(u32 base, u32 offset, const NodeId& refuser);
    // The CDN proxy gave up on chunk `id`: it may be asked for again.
    void onCdnFailure(u32 id);

    // ---- supplier side ----

    void sendBufferMaps(const NodeList& partners);
    void sendBufferMapTo(const NodeId& peer, u64 map, u32 start, u32 queueLength, u32 credit);
    virtual void onBufferRequest(const NodeId& from, u32 seq, u32 base, u64 map);
    virtual void sortRequestQueue(u32 base);
    virtual void serveRequests();
    virtual void onBufferAck(const NodeId& from, u32 id);
    virtual void expireRequests();
    // Frames sent and not yet acknowledged, all partners together.
    virtual u32 pendingRequestCount() const;
    virtual u32 requestQueueSize() const { return u32(requestQueue_.size()); }
    virtual u32 requestQueueSizeFor(u32) const { return requestQueueSize(); }

    // ---- state ----

    // Seconds of stream; NoPosition before the first start message.
    virtual u32 position() const { return position_; }
    // Share of the current window present in the ring, in percent.
    u32 pctBuffered() const;
    // First id of the window: 2 x position - window, 0 when that would be negative.
    u32 windowStart() const;
    // The InView followed by the PartialView members not in it.
    NodeList partners() const;

    void setChannel(const std::string& channel) { channel_ = channel; }
    const std::string& channel() const { return channel_; }
    const DonetConfig& config() const { return config_; }
    const Ptr<BufferPool>& pool() const { return pool_; }
    CdnProxy& cdn() const { return *cdn_; }
    u32 basePosition() const { return basePosition_; }
    // The wall-clock time of the last start message.
    u64 baseTime() const { return baseTime_; }
    u32 firstId() const { return firstId_; }
    u32 requestSeq() const { return requestSeq_; }
    bool ticking() const { return ticking_; }
    const NodeId& settingsPeer() const { return settingsPeer_; }
    const std::deque<ServeRequest>& servingQueue() const { return requestQueue_; }
    const std::map<NodeId, PartnerMap>& partnerMaps() const { return partnerMaps_; }
    const std::map<NodeId, u32>& lastHeard() const { return lastHeard_; }
    const std::map<NodeId, u32>& unackedCounts() const { return unackedCount_; }
    // When each partner's oldest unacknowledged frame was sent, on the steady clock.
    const std::map<NodeId, u64>& oldestUnackedTimes() const { return oldestUnacked_; }
    const std::map<NodeId, u32>& queuedCounts() const { return queuedCount_; }
    // The request in flight for `id`, or null.
    const OutstandingRequest* outstanding(u32 id) const { return outstanding_.find(id); }

private:
    using RefusalTimes = std::map<NodeId, u64>;

    bool isRoot() const;
    // The wall clock, for times that are sent or recorded.
    u64 now() const { return network_->nowMs(); }
    // The steady clock, for times only compared with each other (the position, partners' ages,
    // the schedule, refusals, the time since the start message): neither setting the time of day
    // nor a suspend may part them from the reactor's timers and the stream writer's due times.
    u64 steadyNow() const { return network_->steadyMs(); }
    bool frameWellFormed(const Packet& frame) const;
    bool idFits(u32 id) const;
    u64 mapAt(u32 start) const;
    void resetTables();
    void armChains();
    void onTick();

    // Requester helpers.
    struct ScheduleRun;
    static constexpr u32 NoPartner = 0xFFFFFFFF;
    char classify(ScheduleRun& run, const NodeList& list, u32 offset, u64 have, u32 firstMissing);
    void placeContested(ScheduleRun& run, const NodeList& list);
    void plan(ScheduleRun& run, u32 offset, u32 partner);
    void askPlanned(ScheduleRun& run, const NodeList& list);
    u64 markLate(u32 start, const NodeId& supplier);
    void requestLateFromCdn(u32 start);
    void requestLateFromRoot(u32 start);
    void noteMissedHead(u32 start, u64 have);
    std::string scheduleTrace(u32 start, const std::string& marks) const;

    // Supplier helpers.
    u64 grantedMapFor(const NodeId& peer, u32 start) const;
    u64 unackedAge(const NodeId& peer) const;
    bool stalled(const NodeId& peer) const;
    u32 owedBy(const NodeId& peer) const;
    StatRecord::RequestOutcome judgeRequest(const NodeId& from, u32 offset, u32 id, Chunk& chunk) const;
    void grant(const NodeId& from, const Chunk& chunk, u32 base);
    void serveOne(const ServeRequest& entry);

    std::shared_ptr<Network> network_;
    Ptr<ScampNode> scamp_;
    DonetConfig config_;
    Ptr<BufferPool> pool_;
    Ptr<StatManager> stats_;
    u32 position_ = NoPosition;
    u32 basePosition_ = NoPosition;
    u64 baseTime_ = 0;
    u64 baseSteadyTime_ = 0;  // baseTime_ on the steady clock
    std::deque<ServeRequest> requestQueue_;
    std::map<NodeId, u32> queuedCount_;
    IdWindow<72, u32> servedCount_;
    NodeId settingsPeer_;
    bool ticking_ = false;
    bool chainsArmed_ = false;
    std::map<NodeId, u32> unackedCount_;
    std::map<NodeId, PartnerMap> partnerMaps_;
    std::map<NodeId, u32> lastRequestSeq_;
    std::map<NodeId, u32> lastHeard_;
    u32 requestSeq_ = 0;
    u32 firstId_ = NoId;
    IdWindow<64, OutstandingRequest> outstanding_;
    std::map<NodeId, IdWindow<72, u8>> grantedTo_;
    IdWindow<64, std::vector<NodeId>> candidates_;
    IdWindow<64, RefusalTimes> refusals_;  // steady times, as are scheduledAt_'s
    IdWindow<64, u64> scheduledAt_;
    IdWindow<5, u32> receivedPerPosition_;
    std::map<NodeId, u64> oldestUnacked_;
    MetadataCallback metadataCallback_;
    Ptr<CdnProxy> cdn_;
    std::string channel_;
};

}  // namespace kestiv
