// DonetNode, supplier side: buffer maps, grants, the serving queue and its budget,
// acknowledgements, stalled and expired partners.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "net/Messages.h"
#include "overlay/DonetNode.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/StatReporter.h"

namespace kestiv {

using StatRecord::Type;

namespace {

// Offset 0 is the most significant bit: bit(0) is 1 << 63 and bit(63) is 1, the layout every map
// built here uses.
constexpr u64 bit(u32 offset) { return u64(1) << (63 - offset); }

// The three limits are read from the runtime settings on every call rather than kept.
u32 queueLimit() { return RuntimeSettings::instance()->servingQueueLimit(); }
u64 stallLimit() { return RuntimeSettings::instance()->stallLimitMs(); }
u64 expiryLimit() { return RuntimeSettings::instance()->unackedExpiryMs(); }

// Reads without inserting, so an absent peer counts as 0 and the map does not grow.
template <typename Map>
u32 valueOr0(const Map& m, const NodeId& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

}  // namespace

// ---- per-partner accounting ----

u64 DonetNode::unackedAge(const NodeId& peer) const {
    // No entry means no clock is running for the peer, so its age is 0 and stalled() is false.
    auto it = oldestUnacked_.find(peer);
    return it == oldestUnacked_.end() ? 0 : steadyNow() - it->second;
}

bool DonetNode::stalled(const NodeId& peer) const { return unackedAge(peer) > stallLimit(); }

// Frames sent and not yet acknowledged plus entries still waiting in the serving queue;
// judgeRequest() refuses once this reaches PerPartnerLimit.
u32 DonetNode::owedBy(const NodeId& peer) const {
    return valueOr0(unackedCount_, peer) + valueOr0(queuedCount_, peer);
}

// Total unacknowledged frames over all partners, which serveRequests() subtracts from
// ServingBudget.
u32 DonetNode::pendingRequestCount() const {
    u32 sum = 0;
    for (const auto& [peer, n] : unackedCount_) sum += n;
    return sum;
}

// Only flags equal to 1 count; bit i of the result stands for id start + i.
u64 DonetNode::grantedMapFor(const NodeId& peer, u32 start) const {
    auto it = grantedTo_.find(peer);
    if (it == grantedTo_.end()) return 0;
    u64 map = 0;
    for (u32 i = 0; i < 64; ++i) {
        const u8* flag = it->second.find(start + i);
        if (flag && *flag == 1) map |= bit(i);
    }
    return map;
}

// ---- buffer maps ----

void DonetNode::sendBufferMaps(const NodeList& list) {
    const u32 s = windowStart();
    u64 map = mapAt(s);
    for (u32 i = 0; i < 64; ++i) {
        const u32* served = servedCount_.find(s + i);
        if (served && *served >= ServedEnough) map &= ~bit(i);
    }
    const u32 q = requestQueueSizeFor(s);
    const u32 hidden = std::min<u32>(q, 64);
    if (hidden == 64) map = 0;
    else if (hidden > 0) map &= ~(~u64(0) << (64 - hidden));  // a long queue offers newer chunks only
    // Spare queue room, clamped to fit the one-byte credit field: a limit of 40 with 10 queued
    // gives 30, with 50 queued gives 0.
    const i64 spare = i64(queueLimit()) - i64(q);
    const u32 credit = u32(std::clamp<i64>(spare, 0, 255));

    // The partner list holds each id once; only the requesters and debtors outside it (a few)
    // need remembering.
    for (const NodeId& peer : list.ids()) sendBufferMapTo(peer, map, s, q, credit);
    // Peers outside the list get a map only if they have queued entries or unacknowledged frames;
    // `others` stops a second send to the same peer.
    std::vector<NodeId> others;
    auto sendOnce = [&](const NodeId& peer) {
        if (list.contains(peer) || std::find(others.begin(), others.end(), peer) != others.end()) return;
        others.push_back(peer);
        sendBufferMapTo(peer, map, s, q, credit);
    };
    for (const ServeRequest& r : requestQueue_) sendOnce(r.requester);
    for (const auto& [peer, n] : unackedCount_)
        if (n != 0) sendOnce(peer);
}

void DonetNode::sendBufferMapTo(const NodeId& peer, u64 map, u32 s, u32 q, u32 credit) {
    u64 grantedMap = 0;
    u32 i = 0;
    grantedTo_[peer].forEach(s, 64, [&](u8 flag) {
        if (flag == 1) grantedMap |= bit(i);
        ++i;
    });
    // A stalled partner is shown only what it was granted: it gets nothing new.
    const bool isStalled = stalled(peer);
    const u64 first = isStalled ? grantedMap : map;
    const u32 echo = valueOr0(lastRequestSeq_, peer);
    StatReporter::emit(Type::donetBufferMapSent, isStalled ? 154 : 170, [&] {
        return StatRecord::bufferMap(Type::donetBufferMapSent, peer, echo, s, u16(credit), u16(q), first, grantedMap);
    });
    sendBufferMap(first, grantedMap, *network_, peer, echo, s, u8(credit), u8(q));
}

// ---- requests ----

StatRecord::RequestOutcome DonetNode::judgeRequest(const NodeId& from, u32 b, u32 id, Chunk& chunk) const {
    using StatRecord::RequestOutcome;
    // The first check that fails names the outcome; the pool is read only after the cheaper checks
    // pass, and `chunk` is set only then.
    if (stalled(from)) return RequestOutcome::RefusedStalled;
    if (owedBy(from) >= PerPartnerLimit) return RequestOutcome::RefusedOwesFrames;
    if (requestQueueSize() >= queueLimit()) return RequestOutcome::RefusedQueueFull;
    // The lowest grantable offset grows with the queue: with 5 queued and a margin of 3, offsets
    // below 8 are refused.
    if (b < requestQueueSize() + config_.serveMargin) return RequestOutcome::RefusedTooClose;
    chunk = pool_->get(id);
    if (!chunk) return RequestOutcome::RefusedNotHeld;
    const u32* served = servedCount_.find(id);
    // A chunk with fewer than two hops may be granted one more time than others before it counts
    // as served enough.
    const u32 enough = chunk->hops() < 2 ? ServedEnough + 1 : ServedEnough;
    if (served && *served != 0 && *served >= enough) return RequestOutcome::RefusedServedEnough;
    return RequestOutcome::Granted;
}

// servedCount_ counts grants, not sends; queuedCount_ feeds owedBy(), and the grantedTo_ flag is
// reported back in the peer's buffer maps and replies.
void DonetNode::grant(const NodeId& from, const Chunk& chunk, u32 base) {
    const u32 id = chunk->id();
    requestQueue_.push_back({chunk, from});
    servedCount_[id] += 1;
    queuedCount_[from] += 1;
    grantedTo_[from][id] = 1;
    sortRequestQueue(base);
}

void DonetNode::onBufferRequest(const NodeId& from, u32 seq, u32 base, u64 map) {
    // The reply starts from earlier grants for this base, so a repeated request reports them again
    // instead of leaving them out, which onRequestReply() would read as refusals.
    u64 reply = grantedMapFor(from, base);
    std::array<u64, StatRecord::OutcomeCount> outcomes{};
    // Offsets below lateLastOffset are never judged or granted here.
    for (u32 b = config_.lateLastOffset; b < 64; ++b) {
        if ((reply & bit(b)) || !(map & bit(b))) continue;
        Chunk chunk;
        const StatRecord::RequestOutcome outcome = judgeRequest(from, b, base + b, chunk);
        outcomes[outcome] |= bit(b);
        if (outcome != StatRecord::Granted) continue;
        grant(from, chunk, base);
        reply |= bit(b);
    }
    StatReporter::emit(Type::donetRequestReceived, 765,
                       [&] { return StatRecord::donetRequestReceived(from, base, outcomes); });
    lastRequestSeq_[from] = seq;
    sendBufferRequestReply(reply, *network_, from, seq, base);
}

// Bubble passes from the back until one swaps nothing: a chunk at most one hop from the root
// moves ahead of chunks with more hops that are less than 32 ids older, and among chunks of two
// or more hops those below base + 16 move ahead.
void DonetNode::sortRequestQueue(u32 base) {
    // Example: an entry at id 100 with 3 hops followed by one at id 110 with 1 hop is swapped,
    // since 110 < 132, 1 < 3 and 1 <= 1.
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (size_t k = requestQueue_.size(); k-- > 1;) {
            const DonetBuffer& e = *requestQueue_[k - 1].chunk;
            const DonetBuffer& l = *requestQueue_[k].chunk;
            const bool fresher = l.id() < e.id() + 32 && l.hops() < e.hops() && l.hops() <= 1;
            const bool older = e.hops() >= 2 && l.hops() >= 2 && e.id() >= base + 16 && l.id() < base + 16;
            if (fresher || older) {
                std::swap(requestQueue_[k - 1], requestQueue_[k]);
                swapped = true;
            }
        }
    }
}

// ---- serving ----

void DonetNode::serveRequests() {
    const u32 pending = pendingRequestCount();
    // ServingBudget 10 with 7 frames unacknowledged allows 3 sends; without pacing, one entry is
    // served per call.
    const u32 budget = pending < ServingBudget ? ServingBudget - pending : 0;
    const u32 n = std::min<u32>(requestQueueSize(), config_.pacedServing ? budget : 1);
    for (u32 k = 0; k < n; ++k) {
        // Copied because pop_front() destroys the front entry.
        const ServeRequest entry = requestQueue_.front();
        requestQueue_.pop_front();
        auto q = queuedCount_.find(entry.requester);
        if (q != queuedCount_.end() && --q->second == 0) queuedCount_.erase(q);
        // A stalled requester's entry is still removed and uncounted, but nothing is sent.
        if (!stalled(entry.requester)) serveOne(entry);
    }
}

void DonetNode::serveOne(const ServeRequest& entry) {
    const DonetBuffer& c = *entry.chunk;
    const NodeId& to = entry.requester;
    if (!isRoot())
        StatReporter::emit(Type::donetFrameServed, 1358, [&] { return StatRecord::donetFrameServed(c.id(), to); });
    sendMpegFrame(to, c.id(), c.hops(), c.metadataId(), c.flags(), c.startOffset(), c.payload(), *network_);
    // Only the first unacknowledged frame starts the clock; later ones leave the oldest time in
    // place.
    if (++unackedCount_[to] == 1) oldestUnacked_[to] = steadyNow();
    NodeStat::instance()->countSent(to, c.payloadSize());
}

// ---- acknowledgements and expiry ----

void DonetNode::onBufferAck(const NodeId& from, u32 id) {
    auto count = unackedCount_.find(from);
    const u32 owed = count == unackedCount_.end() ? 0 : count->second;
    // The clock runs only while frames are owed: an acknowledgement with nothing outstanding
    // must not start it, or a partner owing nothing would later count as stalled.
    if (owed != 0 && unackedAge(from) < stallLimit()) {
        if (owed == 1) oldestUnacked_.erase(from);
        else oldestUnacked_[from] = steadyNow();
    }
    StatReporter::emit(Type::donetAckCounted, 302, [&] { return StatRecord::ack(Type::donetAckCounted, from, id); });
    if (owed != 0) {
        if (--count->second == 0) unackedCount_.erase(count);
        return;
    }
    // An ack with nothing owed is reported as uncounted.
    StatReporter::emit(Type::donetAckUncounted, 312, [&] { return StatRecord::ack(Type::donetAckUncounted, from, id); });
}

void DonetNode::expireRequests() {
    const u64 t = steadyNow();
    for (auto it = oldestUnacked_.begin(); it != oldestUnacked_.end();) {
        // The count goes but the clock stays, so the partner remains stalled until the expiry
        // limit also passes.
        if (t > it->second + stallLimit()) unackedCount_.erase(it->first);  // no longer holds the budget
        if (t > it->second + expiryLimit()) it = oldestUnacked_.erase(it);  // served again
        else ++it;
    }
}

}  // namespace kestiv
