// DonetNode, requester side: late chunks from the CDN host or the root, the partner schedule,
// requests and their replies.
#include <algorithm>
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
    return it != partnerMaps_.end() && it->second.offers(id, planned);
}

u32 DonetNode::supplierScore(const NodeId& peer, u32 planned) const {
    auto it = partnerMaps_.find(peer);
    return it == partnerMaps_.end() ? 0 : it->second.spare(planned);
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

// The working state of one computeSchedule run. Partners are known by their place in the
// partner list (which holds each id once), and each one's map is looked up once per run.
struct DonetNode::ScheduleRun {
    u32 start = 0;
    const std::vector<NodeId>* ids = nullptr;  // the partner list
    std::vector<const PartnerMap*> maps;  // per partner: its last buffer map, or null
    std::vector<u32> planned;             // per partner: requests given to it in this run
    std::vector<u8> toAsk;                // per partner: gets a request at the end of a phase
    std::vector<u32> offers;              // the partners offering each offset, offset by offset
    u32 offersFrom[65] = {};              // offset i's: offers[offersFrom[i] .. offersFrom[i + 1])
    std::vector<std::pair<u32, u32>> contested;  // (suppliers, offset), placed rarest first

    // peerHas() on the partner at `p`.
    bool has(u32 p, u32 id) const { return planned[p] < PerPartnerLimit && maps[p] && maps[p]->offers(id, planned[p]); }
    // supplierScore() on the partner at `p`.
    u32 score(u32 p) const { return maps[p] ? maps[p]->spare(planned[p]) : 0; }
};

void DonetNode::computeSchedule(const NodeList& list) {
    ScheduleRun run;
    run.start = windowStart();
    run.ids = &list.ids();
    const size_t n = list.ids().size();
    run.maps.resize(n);
    run.planned.assign(n, 0);
    run.toAsk.assign(n, 0);
    for (size_t p = 0; p < n; ++p) {
        auto it = partnerMaps_.find(list.ids()[p]);
        run.maps[p] = it == partnerMaps_.end() ? nullptr : &it->second;
    }
    const u64 have = mapAt(run.start);
    noteMissedHead(run.start, have);
    u32 firstMissing = 0;
    while (firstMissing < 64 && (have & bit(firstMissing))) ++firstMissing;

    const bool tracing = Logger::instance()->enabled(LogComponent::DONET, ScheduleTrace);
    std::string marks;
    for (u32 i = 0; i < 64; ++i) {
        run.offersFrom[i] = u32(run.offers.size());
        const char mark = classify(run, list, i, have, firstMissing);
        run.offersFrom[i + 1] = u32(run.offers.size());
        if (tracing) marks += mark;
    }
    if (tracing) std::fprintf(stderr, "%s\n", scheduleTrace(run.start, marks).c_str());

    askPlanned(run, list);
    placeContested(run, list);
    askPlanned(run, list);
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
    const size_t first = run.offers.size();
    for (u32 p = 0; p < list.ids().size(); ++p) {
        if (!run.has(p, id)) continue;
        run.offers.push_back(p);
        StatReporter::emit(Type::donetCandidateFound, 510,
                           [&] { return StatRecord::donetCandidateFound(list.ids()[p], id, u8(i)); });
    }
    const size_t count = run.offers.size() - first;
    if (count == 0) return '_';
    if (count > 1) {
        run.contested.emplace_back(u32(count), i);
        return '*';
    }
    plan(run, i, run.offers[first]);
    return '1';
}

// Contested chunks, rarest first (equal counts by offset), each to the offering partner with
// the most spare credit (the earlier in the list on equal scores).
void DonetNode::placeContested(ScheduleRun& run, const NodeList& list) {
    std::sort(run.contested.begin(), run.contested.end());
    for (const auto& [count, i] : run.contested) {
        if (count > list.size() || i > 64)
            throw Exception("This should never happen.", __FILE__, __LINE__);
        const u32 id = run.start + i;
        u32 best = NoPartner, bestScore = 0;
        for (u32 k = run.offersFrom[i]; k < run.offersFrom[i + 1]; ++k) {
            const u32 c = run.offers[k];
            const u32 score = run.score(c);
            if (run.has(c, id) && score > bestScore) {
                best = c;
                bestScore = score;
            }
        }
        if (best != NoPartner) plan(run, i, best);
        std::vector<NodeId>& offered = candidates_[id];
        offered.clear();
        for (u32 k = run.offersFrom[i]; k < run.offersFrom[i + 1]; ++k) offered.push_back(list.ids()[run.offers[k]]);
        scheduledAt_[id] = steadyNow();
    }
}

void DonetNode::plan(ScheduleRun& run, u32 offset, u32 p) {
    recordRequest(run.start, offset, (*run.ids)[p]);
    run.toAsk[p] = 1;
    run.planned[p] += 1;
}

// One request to each partner given chunks in this phase, in NodeId order.
void DonetNode::askPlanned(ScheduleRun& run, const NodeList& list) {
    std::vector<u32> asked;
    for (u32 p = 0; p < run.toAsk.size(); ++p)
        if (run.toAsk[p]) asked.push_back(p);
    std::sort(asked.begin(), asked.end(), [&](u32 a, u32 b) { return list.ids()[a] < list.ids()[b]; });
    for (u32 p : asked) {
        run.toAsk[p] = 0;
        requestBuffer(run.start, list.ids()[p]);
    }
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
    refusals_[id][refuser] = steadyNow();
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
