// DonetNode, requester side: late chunks from the CDN host or the root, the partner schedule,
// requests and their replies.
#include <cstdio>
#include <set>
#include <utility>

#include "core/Exception.h"
#include "core/Logger.h"
#include "net/Messages.h"
#include "overlay/CdnProxy.h"
#include "overlay/DonetNode.h"
#include "overlay/NodeStat.h"
#include "overlay/StatReporter.h"

namespace kestiv {

using StatRecord::Type;

namespace {

constexpr u64 bit(u32 offset) { return u64(1) << (63 - offset); }

// Trace level of the DONET log component that prints each schedule.
constexpr u16 ScheduleTrace = 0x2;

}  // namespace

bool DonetNode::peerHas(const NodeId& peer, u32 id, u32 planned) const {
    if (planned >= PerPartnerLimit) return false;
    auto it = partnerMaps_.find(peer);
    if (it == partnerMaps_.end()) return false;
    const PartnerMap& m = it->second;
    const u32 offset = id - m.base;  // wraps for ids before the base
    return offset < 64 && (m.map & bit(offset)) && m.credit > planned && offset >= m.queueLength;
}

u32 DonetNode::supplierScore(const NodeId& peer, u32 planned) const {
    auto it = partnerMaps_.find(peer);
    if (it == partnerMaps_.end() || it->second.credit < planned) return 0;
    return it->second.credit - planned;
}

void DonetNode::recordRequest(u32 base, u32 offset, const NodeId& supplier) {
    OutstandingRequest& r = outstanding_[base + offset];
    r.requested = 1;
    r.supplier = supplier;
}

void DonetNode::requestBuffer(u32 base, const NodeId& supplier) {
    ++requestSeq_;
    u64 map = 0;
    for (u32 i = 0; i < 64; ++i) {
        OutstandingRequest* r = outstanding_.find(base + i);
        if (r && r->requested && r->supplier == supplier) {
            r->seq = requestSeq_;
            map |= bit(i);
        }
    }
    sendBufferRequest(map, *network_, supplier, requestSeq_, base);
    StatReporter::emit(Type::donetRequestSent, 1181,
                       [&] { return StatRecord::donetRequestSent(supplier, base, map); });
}

// ---- late range ----

void DonetNode::requestMissing() {
    const u32 s = windowStart();
    if (config_.lateFetch == 0) return;
    const u32 lead = firstId_ > config_.lateFirstOffset + 1 ? firstId_ - config_.lateFirstOffset - 1 : 0;
    if (s <= lead || config_.lateFirstOffset > config_.lateLastOffset) return;
    if (cdn_->hasHost() && cdn_->failures() < config_.cdnFailureLimit)
        requestLateFromCdn(s);
    else
        requestLateFromRoot(s);
}

// A chunk in flight with another supplier is asked for all the same; one already asked of
// `supplier` is not.
u64 DonetNode::markLate(u32 s, const NodeId& supplier) {
    u64 map = 0;
    for (u32 i = config_.lateFirstOffset; i <= config_.lateLastOffset && i < 64; ++i) {
        const u32 id = s + i;
        if (pool_->get(id)) continue;
        const OutstandingRequest* r = outstanding_.find(id);
        if (r && r->requested && r->supplier == supplier) continue;
        recordRequest(s, i, supplier);
        map |= bit(i);
        stats_->lateRequests.append({now(), id});
        NodeStat::instance()->incrementWord(NodeStat::LateFetches);
    }
    return map;
}

void DonetNode::requestLateFromCdn(u32 s) {
    const u64 map = markLate(s, CdnMarker);
    for (u32 i = 0; i < 64; ++i)
        if (map & bit(i)) cdn_->fetch(channel_, s + i);
}

void DonetNode::requestLateFromRoot(u32 s) {
    const u64 map = markLate(s, settingsPeer_);
    if (map == 0) return;
    sendBufferRequest(map, *network_, settingsPeer_, RootRequestSeq, s);
    StatReporter::emit(Type::donetFallbackRequestSent, 1308,
                       [&] { return StatRecord::donetFallbackRequestSent(s, map); });
}

void DonetNode::onCdnFailure(u32 id) {
    OutstandingRequest* r = outstanding_.find(id);
    if (r && r->requested && r->supplier == CdnMarker) r->requested = 0;
}

// ---- the schedule ----

void DonetNode::noteMissedHead(u32 s, u64 have) {
    const OutstandingRequest* head = outstanding_.find(s);
    if (s <= firstId_ || (head && head->requested) || (have & bit(0))) return;
    stats_->missedChunks.append({now(), s});
    StatReporter::emit(Type::donetChunkMissed, 434, [&] { return StatRecord::donetChunkMissed(s); });
    NodeStat::instance()->incrementWord(NodeStat::MissedChunks);
}

// The working state of one computeSchedule run.
struct DonetNode::ScheduleRun {
    u32 start = 0;
    std::map<NodeId, u32> planned;           // requests given to each partner in this run
    std::set<NodeId> toAsk;                  // partners that get a request at the end of a phase
    std::vector<NodeId> offered[64];         // per offset, the partners offering it, in list order
    std::set<std::pair<u32, u32>> contested;  // (suppliers, offset): rarest first
};

void DonetNode::computeSchedule(const NodeList& list) {
    ScheduleRun run;
    run.start = windowStart();
    const u64 have = mapAt(run.start);
    noteMissedHead(run.start, have);
    u32 firstMissing = 0;
    while (firstMissing < 64 && (have & bit(firstMissing))) ++firstMissing;

    const bool tracing = Logger::instance()->enabled(LogComponent::DONET, ScheduleTrace);
    std::string marks;
    for (u32 i = 0; i < 64; ++i) {
        const char mark = classify(run, list, i, have, firstMissing);
        if (tracing) marks += mark;
    }
    if (tracing) std::fprintf(stderr, "%s\n", scheduleTrace(run.start, marks).c_str());

    askPlanned(run);
    placeContested(run, list);
    askPlanned(run);
}

// Decides offset i of the window, requesting it at once from a single supplier; returns the
// trace character of the decision.
char DonetNode::classify(ScheduleRun& run, const NodeList& list, u32 i, u64 have, u32 firstMissing) {
    const u32 id = run.start + i;
    const OutstandingRequest* r = outstanding_.find(id);
    if (have & bit(i)) return 'A';
    if (r && r->requested) return 'S';
    if (id < firstId_) return '^';
    if (i < config_.serveMargin) return '!';  // no supplier grants an offset this close to the start
    if (firstMissing < config_.headGap) return '#';
    for (const NodeId& p : list.ids) {
        if (!peerHas(p, id, run.planned[p])) continue;
        run.offered[i].push_back(p);
        StatReporter::emit(Type::donetCandidateFound, 510,
                           [&] { return StatRecord::donetCandidateFound(p, id, u8(i)); });
    }
    if (run.offered[i].empty()) return '_';
    if (run.offered[i].size() > 1) {
        run.contested.insert({u32(run.offered[i].size()), i});
        return '*';
    }
    plan(run, i, run.offered[i].front());
    return '1';
}

// Contested chunks, rarest first, each to the offering partner with the most spare credit (the
// earlier in the list on equal scores).
void DonetNode::placeContested(ScheduleRun& run, const NodeList& list) {
    for (const auto& [count, i] : run.contested) {
        if (count > list.size() || i > 64)
            throw Exception("This should never happen.", __FILE__, __LINE__);
        const u32 id = run.start + i;
        const NodeId* best = nullptr;
        u32 bestScore = 0;
        for (const NodeId& c : run.offered[i]) {
            const u32 score = supplierScore(c, run.planned[c]);
            if (peerHas(c, id, run.planned[c]) && score > bestScore) {
                best = &c;
                bestScore = score;
            }
        }
        if (best) plan(run, i, *best);
        candidates_[id] = run.offered[i];
        scheduledAt_[id] = now();
    }
}

void DonetNode::plan(ScheduleRun& run, u32 offset, const NodeId& supplier) {
    recordRequest(run.start, offset, supplier);
    run.toAsk.insert(supplier);
    run.planned[supplier] += 1;
}

void DonetNode::askPlanned(ScheduleRun& run) {
    for (const NodeId& p : run.toAsk) requestBuffer(run.start, p);
    run.toAsk.clear();
}

std::string DonetNode::scheduleTrace(u32 s, const std::string& marks) const {
    return "Schedule: computeSchedule " + std::to_string(s) + ": " + marks;
}

// ---- replies and retries ----

void DonetNode::onRequestReply(const NodeId& from, u32 seq, u32 base, u64 granted) {
    // Only a reply about the current window may touch the tables: a base far from it would
    // otherwise clear the state of chunks that share its slots.
    const u32 s = windowStart();
    if (position_ == NoPosition || (s - base >= 64 && base - s >= 64)) return;
    for (u32 i = 0; i < 64; ++i) {
        OutstandingRequest* r = outstanding_.find(base + i);
        if (!r || !r->requested || r->supplier != from) continue;
        if (seq < r->seq || (granted & bit(i))) continue;  // an older request's reply, or granted
        r->requested = 0;
        retryRequest(base, i, from);
    }
}

void DonetNode::retryRequest(u32 base, u32 offset, const NodeId& refuser) {
    const u32 id = base + offset;
    refusals_[id][refuser] = now();
    const std::vector<NodeId>* offeredBy = candidates_.find(id);
    if (!offeredBy) return;
    RefusalTimes& refused = refusals_[id];
    const NodeId* choice = nullptr;
    u64 earliest = ~u64(0);
    for (const NodeId& c : *offeredBy) {
        auto it = refused.find(c);
        const u64 t = it == refused.end() ? 0 : it->second;
        if (!choice || t < earliest) {
            choice = &c;
            earliest = t;
        }
    }
    const u64* scheduled = scheduledAt_.find(id);
    if (!choice || !scheduled || earliest >= *scheduled) return;  // everyone refused since
    const NodeId supplier = *choice;
    recordRequest(base, offset, supplier);
    requestBuffer(base, supplier);
}

}  // namespace kestiv
