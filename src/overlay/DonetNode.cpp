// DonetNode: construction, join and leave, dispatch, the tick, the start message, reports.
#include "overlay/DonetNode.h"

#include <bit>

#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "net/Messages.h"
#include "overlay/CdnProxy.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/StatReporter.h"

namespace kestiv {

using StatRecord::Type;

const NodeId DonetNode::CdnMarker(0x12345678, 0, 0);

namespace {

// The header length an exchange message must have to be read; 0 for a type outside 0x7901 to
// 0x790C.
int requiredLength(int type) {
    // Both request kinds share one layout, so each needs BufferRequestLayout::Length. The zero for
    // other types makes parseDonetPacket throw rather than drop.
    switch (type) {
    case msg::DonetBufferMap: return msg::BufferMapLayout::Length;
    case msg::DonetRequest:
    case msg::DonetRequestReply: return msg::BufferRequestLayout::Length;
    case msg::DonetAck: return msg::BufferAckLayout::Length;
    case msg::DonetNodeReport: return msg::NodeReportLayout::Length;
    case msg::DonetStart: return msg::StartLayout::Length;
    case msg::DonetCdnHost: return msg::CdnHostLayout::Length;
    case msg::DonetPing:
    case msg::DonetPong:
    case msg::DonetHello:
    case msg::DonetLeave:
    case msg::DonetKeepAlive: return msg::BareLength;
    default: return 0;
    }
}

// The fields go to PartnerMap in the order echo sequence, base, credit, queue length, map and
// granted map. onBufferMap reads them back under those names.
PartnerMap readBufferMap(const Packet& p) {
    using L = msg::BufferMapLayout;
    return {msg::u32At(p, L::EchoSeq), msg::u32At(p, L::Base),    msg::u16At(p, L::Credit),
            msg::u16At(p, L::QueueLength), msg::u64At(p, L::Map), msg::u64At(p, L::GrantedMap)};
}

}  // namespace

// A null pool gets a ring built on the address of this node's own copy of the parameters, which is
// ready by then because config_ is declared before pool_. The CDN proxy's frames enter through
// acceptFrame like any other frame, and its failures come back through onCdnFailure.
DonetNode::DonetNode(Ptr<ScampNode> scamp, const DonetConfig& config, Ptr<BufferPool> pool,
                     MetadataCallback metadata)
    : network_(scamp->network()),
      scamp_(scamp),
      config_(config),
      pool_(pool ? pool : Ptr<BufferPool>(new BufferPool(&config_))),
      stats_(scamp->statManager()),
      metadataCallback_(metadata),
      cdn_(new CdnProxy(makeCallback<&DonetNode::acceptFrame>(this),
                        makeCallback<&DonetNode::onCdnFailure>(this))) {}

// leave returns at once unless ticking_ is set, so destroying a node that never joined or already
// left sends nothing.
DonetNode::~DonetNode() { leave(); }

// ---- dispatch ----

void DonetNode::pollNetwork() {
    // A null packet means nothing is due. A packet taken while the membership node is idle is
    // consumed and dropped, not kept for later.
    Ptr<Packet> packet = network_->nextEvent();
    if (!packet || scamp_->state() == Node::Idle) return;
    dispatchPacket(packet);
}

void DonetNode::dispatchPacket(Ptr<Packet> packet) {
    switch (packet->packetClass()) {
    case Packet::Events: return parseEvent(packet);
    case Packet::MpegFrame: return parseMpegFrame(packet);
    case Packet::Scamp: return scamp_->parseScampPacket(packet);
    case Packet::Donet: return parseDonetPacket(packet);
    default: return;
    }
}

void DonetNode::parseEvent(Ptr<Packet> event) {
    switch (event->type()) {
    // The report and keep-alive events schedule their next occurrence before doing their work, so
    // each keeps its own chain running once armChains has started it.
    case msg::EventDonetTick:
        return onTick();
    case msg::EventReport:
        scheduleReportEvent(*network_, config_.reportPeriod);
        return sendNodeReport();
    case msg::EventKeepAlive:
        scheduleKeepAliveEvent(*network_, config_.keepAlivePeriod);
        return sendKeepAlive();
    case msg::EventPeerClosed:
    case msg::EventPeerDropped: {
        // The peer's tables and membership entry go first. The closed flag then only picks which
        // stat record is emitted.
        const NodeId peer = msg::nodeIdAt(*event, msg::PeerEventLayout::Peer);
        removePartner(peer);
        const bool closed = event->type() == msg::EventPeerClosed;
        const Type type = closed ? Type::donetPeerClosed : Type::donetPeerDropped;
        StatReporter::emit(type, closed ? 1601 : 1616, [&] { return StatRecord::node(type, peer); });
        return;
    }
    default:
        return scamp_->parseEvent(event);
    }
}

void DonetNode::parseDonetPacket(Ptr<Packet> packet) {
    const Packet& p = *packet;
    // An unknown type throws, but a known type with a short header is dropped silently and never
    // reaches notePacketFrom.
    const int required = requiredLength(p.type());
    if (required == 0)
        throw Exception("Unknown packet in DonetNode::parseDonetPacket()", __FILE__, __LINE__);
    if (p.headerLength() < required) return;
    notePacketFrom(p.sender());
    using R = msg::BufferRequestLayout;
    switch (p.type()) {
    case msg::DonetBufferMap: return onBufferMap(p.sender(), readBufferMap(p));
    case msg::DonetRequest:
        return onBufferRequest(p.sender(), msg::u32At(p, R::Sequence), msg::u32At(p, R::Base), msg::u64At(p, R::Map));
    case msg::DonetRequestReply:
        return onRequestReply(p.sender(), msg::u32At(p, R::Sequence), msg::u32At(p, R::Base), msg::u64At(p, R::Map));
    case msg::DonetAck: return onBufferAck(p.sender(), msg::u32At(p, msg::BufferAckLayout::ChunkId));
    case msg::DonetNodeReport: return onNodeStatReport(packet);
    case msg::DonetPing: return onPing(p.sender());
    case msg::DonetHello: return onDonetHello(p.sender());
    case msg::DonetStart:
        // Only the root may move the position or change lateFetch; a start message from any other
        // sender is ignored.
        if (p.sender() == scamp_->root()) onSettings(packet);
        return;
    case msg::DonetLeave: return onDonetLeave(p.sender());
    case msg::DonetKeepAlive: return onKeepAlive(p.sender());
    case msg::DonetCdnHost:
        // The host is announced only when it comes from the root with a zero flag byte.
        if (p.sender() == scamp_->root() && p.headerBytes()[msg::CdnHostLayout::Flag] == 0)
            cdn_->announce(reinterpret_cast<const char*>(p.headerBytes() + msg::CdnHostLayout::Host));
        return;
    default: return;  // 0x7907: a pong needs nothing
    }
}

// ---- lifecycle ----

void DonetNode::join(const NodeId& root) {
    // onTick calls this on every tick while the position is unknown. startTicking's guard keeps
    // that to one tick chain, while the greeting repeats each tick until the start message
    // arrives.
    startTicking();
    sendDonetHello(*network_, root);
}

void DonetNode::startTicking() {
    if (ticking_) return;
    // ticking_ is set even when the period is 0 and no tick runs, so leave still does its work for
    // such a node.
    if (config_.tickPeriod != 0) scheduleDonetTickEvent(*network_, config_.tickPeriod);
    ticking_ = true;
}

void DonetNode::leave() {
    if (!ticking_) return;  // not joined: the destructor after a leave sends nothing again
    // The leave position is recorded and the final report sent before the fields are reset, so the
    // report carries the last position.
    NodeStat::instance()->setWord(NodeStat::LeavePosition, position_);
    sendNodeReport();
    // The partner list is taken before the membership leave.
    const NodeList list = partners();
    for (const NodeId& peer : list.ids()) sendDonetLeave(*network_, peer);
    scamp_->leave();
    // With the position back at NoPosition, the next start message counts as the first and
    // computes firstId_ again. Clearing chainsArmed_ lets that start message arm the keep-alive
    // and report chains anew.
    position_ = basePosition_ = NoPosition;
    baseTime_ = baseSteadyTime_ = 0;
    firstId_ = NoId;
    requestSeq_ = 0;
    ticking_ = false;
    chainsArmed_ = false;
    resetTables();
}

// Clears every per-partner and per-id table, leaving the settings sender, channel, CDN proxy and
// config untouched.
void DonetNode::resetTables() {
    requestQueue_.clear();
    queuedCount_.clear();
    unackedCount_.clear();
    partnerMaps_.clear();
    lastRequestSeq_.clear();
    lastHeard_.clear();
    grantedTo_.clear();
    oldestUnacked_.clear();
    servedCount_.reset();
    outstanding_.reset();
    candidates_.reset();
    refusals_.reset();
    scheduledAt_.reset();
    receivedPerPosition_.reset();
}

void DonetNode::onTick() {
    if (config_.tickPeriod != 0) scheduleDonetTickEvent(*network_, config_.tickPeriod);
    // Until a start message sets the position, a tick only greets the root again.
    if (position_ == NoPosition) return join(scamp_->root());  // greet the root until it answers
    // Silent partners are dropped before scheduling, so no request goes to them in this tick. The
    // position moves only at the end, after the queue and frame counts are recorded against the
    // position the tick ran at.
    maintainPartners(partners());
    rollStatWindows();
    requestMissing();
    computeSchedule(partners());
    expireRequests();
    sendBufferMaps(partners());
    serveRequests();
    const u64 t = now();
    stats_->servingQueue.append({t, requestQueueSize()});
    stats_->positionFrames.append({t, receivedPerPosition_[position_]});
    advancePosition();
}

void DonetNode::onSettings(Ptr<Packet> packet) {
    const Packet& p = *packet;
    settingsPeer_ = p.sender();
    const Ptr<Buffer> payload = p.payload();
    const bool withSettings = msg::u16At(p, msg::StartLayout::Mode) == msg::StartLayout::ModeWithSettings;
    RuntimeSettings* settings = RuntimeSettings::instance();
    // lateFetch comes from the runtime settings only when the message carries them and they parse.
    // Any other start message, including one from a later rejoin, resets it to the default.
    if (withSettings && payload &&
        settings->update(reinterpret_cast<const u8*>(payload->data()), int(payload->size())))
        config_.lateFetch = settings->lateFetch();
    else
        config_.lateFetch = RuntimeSettings::DefaultLateFetch;

    const u32 start = msg::u32At(p, msg::StartLayout::Position);
    const bool first = position_ == NoPosition;
    position_ = start;
    if (first) {
        // This happens on the first start message only. For example, start 100 with lookBack 30
        // gives 170, while start 10 with lookBack 30 gives 0 because 20 is not above 30.
        firstId_ = 2 * start > config_.lookBack ? 2 * start - config_.lookBack : 0;
        StatReporter::emit(Type::donetFirstId, 1009, [&] { return StatRecord::donetFirstId(firstId_); });
    }
    // Ids run two per position, so position 100 puts the pool's window position at id 200.
    pool_->setWindowPosition(2 * position_);
    // Every start message rebases the clock, so advancePosition counts seconds from the latest one
    // rather than the first.
    baseTime_ = now();
    baseSteadyTime_ = steadyNow();
    basePosition_ = position_;
    StatReporter::emit(Type::donetBaseTime, 1025, [&] { return StatRecord::donetBaseTime(baseTime_); });
    NodeStat::instance()->resetWithStart(start);
    armChains();
}

// The keep-alive and report chains repeat themselves; a root that answers several greetings
// must not start several of each.
void DonetNode::armChains() {
    if (chainsArmed_) return;
    chainsArmed_ = true;
    scheduleKeepAliveEvent(*network_, FirstKeepAliveDelay);
    scheduleReportEvent(*network_, config_.reportPeriod);
}

// Seconds since the start message on the steady clock: a wall clock set back would make the
// difference wrap, and one set forward would jump the window ahead.
void DonetNode::advancePosition() {
    // Integer division drops partial seconds. For example, base 100 and 2500 ms later give
    // position 102 and window position 204.
    position_ = u32(basePosition_ + (steadyNow() - baseSteadyTime_) / 1000);
    pool_->setWindowPosition(2 * position_);
}

// ---- reports and small messages ----

void DonetNode::scheduleReportEvent(Network& network, u64 delayMs) {
    scheduleBareEvent(network, msg::EventReport, delayMs);
}

void DonetNode::sendNodeReport() {
    // The root sends no report and does not reset its statistics.
    if (isRoot()) return;
    NodeStat* stat = NodeStat::instance();
    stat->setNattLists(network_->reservedValue1(), network_->reservedValue2());
    stat->setWord(NodeStat::ReportPosition, position_);
    if (RuntimeSettings::instance()->nodeReportEnabled())
        sendNodeStatReport(*network_, scamp_->root(), stat->serialize());
    // Each report covers the positions since the previous one; the start position stays.
    const u32 start = stat->word(NodeStat::StartPosition);
    // The reset happens whether or not the report was sent, so a disabled report still starts a
    // new period.
    stat->reset();
    stat->zeroPeerCounters();
    stat->setWord(NodeStat::StartPosition, start);
    stat->setWord(NodeStat::PeriodStart, position_);
}

void DonetNode::onNodeStatReport(Ptr<Packet> packet) {
    Ptr<Buffer> payload = packet->payload();
    if (!payload) return;
    // A report that fails to deserialize is discarded so that one partner's bad payload cannot
    // escape into the dispatch loop.
    try {
        NodeStat::deserialize(packet->sender(), msg::u16At(*packet, msg::NodeReportLayout::Version), payload);
    } catch (const Exception&) {
    }
}

void DonetNode::sendKeepAlive() {
    sendDonetKeepAlive(*network_, scamp_->root());
    const NodeList list = partners();
    for (const NodeId& peer : list.ids()) sendDonetKeepAlive(*network_, peer);
}

void DonetNode::onPing(const NodeId& from) { sendPong(*network_, from); }

void DonetNode::sendBufferAck(const NodeId& to, u32 id) { kestiv::sendBufferAck(*network_, to, id); }

void DonetNode::deliverMetadata(u32 id, Ptr<Buffer> item) {
    if (metadataCallback_) metadataCallback_(id, item);
}

// ---- state ----

bool DonetNode::isRoot() const { return network_->myId() == scamp_->root(); }

u32 DonetNode::windowStart() const {
    const u32 end = 2 * position_;
    // For example, position 100 with window 64 gives end 200 and start 136. Position 20 gives end
    // 40, below 64, so the start is 0.
    return end < config_.window ? 0 : end - config_.window;
}

u64 DonetNode::mapAt(u32 start) const {
    u64 map = 0;
    // Bit 63 - i of the returned map stands for id start + i, which is how removePartner reads it.
    pool_->bufferMap(map, start);
    return map;
}

NodeList DonetNode::partners() const { return scamp_->inView().merge(scamp_->partialView()); }

u32 DonetNode::pctBuffered() const {
    if (position_ == NoPosition) return 0;
    // The shift divides by 64. For example, 48 chunks present give 4800 >> 6 = 75.
    return u32(std::popcount(mapAt(windowStart())) * 100) >> 6;
}

}  // namespace kestiv
