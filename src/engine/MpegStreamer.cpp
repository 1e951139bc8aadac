#include "engine/MpegStreamer.h"

#include "core/Exception.h"
#include "overlay/DonetConfig.h"
#include "overlay/NodeStat.h"
#include "overlay/StatRecord.h"
#include "overlay/StatReporter.h"
#include "platform/Socket.h"

namespace kestiv {

namespace {

constexpr u32 NoOffset = 0xFFFFFFFF;

}  // namespace

u32 MpegStreamer::SendItem::length() const {
    if (kind == 0) return metadataBuffer ? metadataBuffer->size() : 0;
    return buffer ? buffer->payloadSize() - skip : 0;
}

const char* MpegStreamer::SendItem::data() const {
    if (kind == 0) return metadataBuffer ? metadataBuffer->data() : nullptr;
    return buffer ? buffer->payloadData() + skip : nullptr;
}

u32 MpegStreamer::SendItem::itemMetadataId() const {
    if (kind == 0) return metadataBuffer ? metadataId : NoId;
    return buffer ? buffer->metadataId() : NoId;
}

MpegStreamer::MpegStreamer(int prebuffer, SelectReactor* reactor, int drop)
    : MpegStreamerInterface(&DonetConfig::defaults()), reactor(reactor),
      window(DonetConfig::defaults().window), drop(drop) {
    prebufferCount = u32(prebuffer) == 0 ? 1 : u32(prebuffer) > window ? window : u32(prebuffer);
    reset();
}

MpegStreamer::~MpegStreamer() {
    stop();
    reactor->set_pending(this, false);
}

void MpegStreamer::reset() {
    waitTimerId = 0;
    playerSocket.release();
    writeInterest = false;
    text.clear();
    current = SendItem();
    bytesSent_ = 0;
    wroteSinceStart = false;
    lastMetadataId = lowestId = sendId_ = windowPosition = NoId;
    state_ = NotStarted;
}

void MpegStreamer::start(Callback<void()> newOwner, const std::string& newText, int socket) {
    stop();
    reset();
    playerSocket.reset(socket);
    text = newText;
    owner = newOwner;
    state_ = Started;
}

void MpegStreamer::startBuffering() {
    state_ = Buffering;
    unsubscribeFlag = false;
}

void MpegStreamer::stop() {
    // An explicit stop overtakes a stop the streamer had asked for itself: no owner call.
    stopRequested = false;
    cancelWaitTimer();
    dropWriteInterest();
    playerSocket.reset();
    clear();
    state_ = Stopped;
}

void MpegStreamer::stopSelf() {
    stopRequested = true;
    reactor->set_pending(this, true);
}

void MpegStreamer::handle_notify() {
    if (!stopRequested) return;
    stop();
    if (owner) owner();
}

void MpegStreamer::addMetadata(u32 id, Ptr<Buffer> item) {
    while (metadata.size() >= MaxMetadataItems) metadata.erase(metadata.begin());
    metadata[id] = std::move(item);
    // Output that paused for a metadata item it did not hold looks again now (its timer only
    // bounds the wait).
    if (state_ == Streaming && !stopRequested && current.kind == 0 && !current.metadataBuffer) {
        cancelWaitTimer();
        sendData();
    }
}

void MpegStreamer::setWindowPosition(u32 windowEnd) {
    if (unsubscribeFlag) return stopSelf();
    if (windowPosition == NoId || windowEnd > windowPosition) windowPosition = windowEnd;
}

void MpegStreamer::onBufferInserted(const Chunk& chunk) {
    if (unsubscribeFlag) return stopSelf();
    bufsReceived_ += 1;
    bytesReceived_ += int(chunk->payloadSize());
    if (stopRequested) return;
    if (state_ == Buffering) {
        if (lowestId == NoId || chunk->id() < lowestId) lowestId = chunk->id();
        tryStart();
    } else if (state_ == Streaming && chunk->id() == sendId_ && waitTimerId != 0) {
        cancelWaitTimer();
        sendData();
    }
}

u32 MpegStreamer::findStartBuffer() const {
    const u32 P = windowPosition;
    const u32 L = lowestId;
    if (P == NoId || L == NoId || P < window || L > P - window || L >= P) return NoId;
    u32 candidate = L;
    u32 i = L;
    for (;;) {
        while (i < P && get(i)) ++i;
        const u32 runEnd = (i == P && get(P)) ? P : i - 1;
        if (runEnd - candidate + 1 >= prebufferCount) return candidate;
        i = runEnd + 1;
        while (i < P && !get(i)) ++i;
        if (get(i)) candidate = i;
        if (i >= P) return NoId;
    }
}

void MpegStreamer::tryStart() {
    startId_ = findStartBuffer();
    if (startId_ == NoId) return;
    sendId_ = startId_;
    startTime = TimeValue::steadyNow();
    state_ = Streaming;
    sendData();
}

TimeValue MpegStreamer::dueTime(u32 id) const {
    const u32 offset = id - startId_;
    if (offset < prebufferCount) return startTime;
    return startTime + TimeValue(u64(offset) * ChunkPeriodMicros);
}

// A chunk past the prebuffer waits for its item until its own due time, as a missing chunk does.
// The prebuffered chunks are all due at the start, so the first one would be skipped at once
// when its item lands a moment after the start, and with it the whole prebuffer: they wait until
// the first chunk after the prebuffer is due instead, which delays the stream by no more than
// the prebuffer's length when the item never comes.
TimeValue MpegStreamer::metadataDeadline(u32 id) const {
    const u32 offset = id - startId_;
    return dueTime(offset < prebufferCount ? startId_ + prebufferCount : id);
}

MpegStreamer::SendItem MpegStreamer::nextItem() {
    SendItem item;
    item.kind = 1;
    item.buffer = get(sendId_);
    if (!item.buffer) return item;
    // The first chunk streamed is written from where a player may start; an offset that lies
    // beyond its payload is no place to start, so the chunk is written whole.
    const u32 offset = item.buffer->startOffset();
    if (sendId_ == startId_ && offset != NoOffset && offset < item.buffer->payloadSize()) item.skip = offset;
    const u32 m = item.buffer->metadataId();
    if (!wroteSinceStart || (m != lastMetadataId && item.buffer->flags() == 0)) {
        SendItem meta;
        const auto held = metadata.find(m);
        if (held != metadata.end()) {
            meta.metadataBuffer = held->second;
            meta.metadataId = m;
        }
        return meta;
    }
    ++sendId_;
    chunksWritten_ += 1;
    return item;
}

void MpegStreamer::sendData() {
    if (unsubscribeFlag) return stopSelf();
    for (;;) {
        if (current.length() - current.sent == 0) current = nextItem();
        if (current.holdsData()) {
            const u32 remain = current.length() - current.sent;
            const long n = remain == 0 ? 0 : sendSocket(playerSocket.get(), current.data() + current.sent, remain);
            if (n >= 0) {
                current.sent += u32(n);
                bytesSent_ += u32(n);
                lastMetadataId = current.itemMetadataId();
                wroteSinceStart = true;
                continue;
            }
            if (socketError() != WSAEWOULDBLOCK) return stopSelf();
            if (!writeInterest && state_ == Streaming) {
                reactor->register_handler(playerSocket.get(), this, Reactor::WriteMask);
                writeInterest = true;
            }
            return;
        }
        // Chunk sendId_ is missing, or the metadata item it needs is not held (addMetadata
        // resumes the output when it comes): wait until its deadline, then skip it.
        const TimeValue due = current.kind == 0 ? metadataDeadline(sendId_) : dueTime(sendId_);
        const TimeValue now = TimeValue::steadyNow();
        if (now < due) return scheduleWaitForBufferTimer(due - now);
        skipMissing();
    }
}

void MpegStreamer::skipMissing() {
    bufsMissing_ += 1;
    NodeStat::instance()->incrementWord(NodeStat::SkippedChunks);
    const u32 id = sendId_;
    StatReporter::emit(StatRecord::Type::bufferSkipped, 524, [&] { return StatRecord::bufferSkipped(id); });
    ++sendId_;
}

void MpegStreamer::scheduleWaitForBufferTimer(TimeValue delay) {
    cancelWaitTimer();
    waitTimerId = reactor->schedule_timer(this, int(sendId_), delay);
    if (waitTimerId == 0)
        throw Exception("Failed to register waitForBuffer timer in MpegStreamer::scheduleWaitForBufferTimer(). Giving up.",
                        __FILE__, __LINE__);
}

void MpegStreamer::cancelWaitTimer() {
    if (waitTimerId != 0) reactor->cancel_timer(waitTimerId);
    waitTimerId = 0;
}

void MpegStreamer::dropWriteInterest() {
    if (writeInterest) reactor->remove_handler(playerSocket.get(), Reactor::WriteMask);
    writeInterest = false;
}

void MpegStreamer::handle_timeout(const TimeValue&, int) {
    waitTimerId = 0;
    if (state_ == Streaming && !stopRequested) sendData();
}

void MpegStreamer::handle_output(int) {
    dropWriteInterest();
    if (state_ == Streaming && !stopRequested) sendData();
}

void MpegStreamer::handle_input(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void MpegStreamer::handle_exception(int) { throw Exception("should never happen", __FILE__, __LINE__); }

}  // namespace kestiv
