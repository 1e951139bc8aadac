// DonetNode: partner upkeep, frame receipt and acknowledgement.
#include <vector>

#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/DonetNode.h"
#include "overlay/NodeStat.h"
#include "overlay/StatReporter.h"

namespace kestiv {

using StatRecord::Type;
using msg::FrameLayout;

void DonetNode::onBufferMap(const NodeId& from, const PartnerMap& map) {
    if (!scamp_->inEitherView(from)) return;
    partnerMaps_[from] = map;
    // Before the first start message there is no position to stamp: the partner gets one at
    // the first tick instead.
    if (position_ != NoPosition) lastHeard_[from] = position_;
    StatReporter::emit(Type::donetBufferMapReceived, 634, [&] {
        return StatRecord::bufferMap(Type::donetBufferMapReceived, from, map.echoSeq, map.base, map.credit,
                                     map.queueLength, map.map, map.grantedMap);
    });
}

void DonetNode::maintainPartners(const NodeList& list) {
    const u32 heardNow = position_;
    for (const NodeId& peer : list.ids())
        if (peer != scamp_->root() && !lastHeard_.count(peer)) lastHeard_[peer] = heardNow;
    // Collected first: removePartner erases entries of the table being walked.
    std::vector<NodeId> silent;
    for (const auto& [peer, heard] : lastHeard_)
        if (heardNow > heard + SilenceLimit && peer != settingsPeer_) silent.push_back(peer);
    for (const NodeId& peer : silent) {
        lastHeard_.erase(peer);
        removePartner(peer);
        if (!isRoot())
            StatReporter::emit(Type::donetPartnerSilent, 1215,
                               [&] { return StatRecord::node(Type::donetPartnerSilent, peer); });
    }
}

void DonetNode::removePartner(const NodeId& peer) {
    const u32 s = windowStart();
    const u64 have = mapAt(s);
    for (u32 i = 0; i < 64; ++i) {
        const u32 id = s + i;
        OutstandingRequest* r = outstanding_.find(id);
        if (r && r->requested && r->supplier == peer && !(have & (u64(1) << (63 - i)))) {
            r->requested = 0;
            retryRequest(s, i, peer);
        }
        refusals_[id][peer] = ~u64(0);  // never chosen again for these chunks
    }
    partnerMaps_.erase(peer);
    lastRequestSeq_.erase(peer);
    lastHeard_.erase(peer);
    unackedCount_.erase(peer);
    queuedCount_.erase(peer);
    grantedTo_.erase(peer);
    std::erase_if(requestQueue_, [&](const ServeRequest& r) { return r.requester == peer; });
    scamp_->removePeer(peer);
}

void DonetNode::onDonetLeave(const NodeId& from) {
    removePartner(from);
    if (!isRoot())
        StatReporter::emit(Type::donetPartnerLeft, 1126, [&] { return StatRecord::node(Type::donetPartnerLeft, from); });
}

// ---- frames ----

void DonetNode::parseMpegFrame(Ptr<Packet> packet) {
    const Packet& p = *packet;
    switch (p.type()) {
    case msg::MpegFrame: {
        if (!frameWellFormed(p)) return;
        const u32 id = msg::u32At(p, FrameLayout::Id);
        const bool stored = idFits(id);
        const i32 behind = i32(position_ - id / 2);
        acceptFrame(packet);
        if (stored)
            stats_->frames.append({now(), id, msg::u16At(p, FrameLayout::Hops), behind < 0 ? 0u : u32(behind)});
        return;
    }
    case msg::MpegMetadata: {
        // Only the root publishes metadata; a partner's item would reach the player's output.
        if (p.sender() != scamp_->root()) return;
        const Ptr<Buffer> payload = p.payload();
        const u32 size = payload ? payload->size() : 0;
        // An empty item would stand in for the real one with its id and hold the player back.
        if (size == 0 || p.headerLength() < msg::MetadataLayout::Length ||
            msg::u32At(p, msg::MetadataLayout::PayloadLength) != size)
            return;
        return deliverMetadata(msg::u32At(p, msg::MetadataLayout::MetadataId), payload);
    }
    default:
        throw Exception("Unknown packet in DonetNode::parseMpegFrame()", __FILE__, __LINE__);
    }
}

bool DonetNode::frameWellFormed(const Packet& frame) const {
    const Ptr<Buffer> payload = frame.payload();
    const u32 size = payload ? payload->size() : 0;
    return frame.type() == msg::MpegFrame && frame.headerLength() >= FrameLayout::Length &&
           msg::u32At(frame, FrameLayout::PayloadLength) == size;
}

// A chunk is stored only while the window is known and its id lies between the oldest id the
// ring can hold and FutureLimit ids past the window end: a far-future id would otherwise keep
// its ring slot, and the chunks that belong there, for good.
bool DonetNode::idFits(u32 id) const {
    if (position_ == NoPosition) return false;
    const i64 ahead = i64(i32(id - 2 * position_));
    return ahead <= i64(FutureLimit) && ahead > -i64(pool_->slotCount());
}

void DonetNode::acceptFrame(Ptr<Packet> frame) {
    if (!frameWellFormed(*frame)) return;
    const NodeId sender = frame->sender();
    const u32 id = msg::u32At(*frame, FrameLayout::Id);
    if (!idFits(id)) {
        if (sender.valid) sendBufferAck(sender, id);  // refused, not ignored
        return;
    }
    if (!isRoot())
        StatReporter::emit(Type::donetFrameReceived, 1394, [&] {
            return StatRecord::donetFrameReceived(u32(steadyNow() - baseSteadyTime_), sender, id);
        });
    Chunk chunk = pool_->makeBuffer(frame);
    const u16 hops = chunk->hops();
    chunk->addHops(1);
    pool_->insert(chunk);
    const bool late = config_.window + id < 2 * position_;
    receivedPerPosition_[position_] += 1;
    if (!sender.valid) return;  // from the CDN host: nobody to acknowledge
    sendBufferAck(sender, id);
    NodeStat::instance()->countReceived(sender, chunk->payloadSize(), hops, late);
}

}  // namespace kestiv
