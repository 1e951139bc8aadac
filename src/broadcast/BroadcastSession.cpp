/*
 * Drives one upload through reactor callbacks. connect() starts the Connector, and onConnected
 * wraps the socket in a packet stream, sends the authentication request and arms a timer. An
 * accepted answer starts the media reader, whose header and blocks become packets, with each
 * block's offset and length queued for in-order acknowledgement. fail() and shutdown() drop the
 * timers, connector and reader and close the stream. Once media starts, a periodic timer compares
 * progress counters to catch a stalled source or server.
 */
#include "broadcast/BroadcastSession.h"

#include <algorithm>
#include <cstring>

#include "core/Bytes.h"
#include "core/Exception.h"
#include "platform/Socket.h"

namespace kestiv {

namespace {

// 10 s minimum for the authentication wait, 0.5 s before a failed reader is restarted, and media
// timestamps counted in half-second units.
constexpr u64 MinAuthWaitMicros = 10000000;
constexpr u64 MediaRestartMicros = 500000;
constexpr u32 MediaTimeUnitMillis = 500;

const char* const ConnectFailed = "Failed to connect to broadcast server";
const char* const InvalidPacket = "Corrupted broadcast connection: received invalid broadcast packet from server";
const char* const UnexpectedAck = "Corrupted broadcast connection: receiving unexpected ack packet";
const char* const MismatchingAck = "Corrupted broadcast connection: reived bad/mismatching ack packet";
const char* const MediaStalled = "Timed out while reading from the media source";
const char* const ServerStalled = "Timed out while waiting for acknowledgements from the broadcast server";

}  // namespace

BroadcastSession::BroadcastSession(Reactor* reactor, const sockaddr_in& media, TimeValue connectTimeout,
                                   const std::string& channelId, const sockaddr_in& server,
                                   const std::string& token, u32 bitrate)
    : reactor_(reactor),
      mediaAddress_(media),
      serverAddress_(server),
      connectTimeout_(connectTimeout),
      bitrate_(bitrate ? bitrate : DefaultBitrate) {
    // Both lengths are checked before anything is stored.
    if (channelId.size() != ChannelIdLength)
        throw Exception("Given channel ID is not the expected length.", __FILE__, __LINE__);
    if (token.size() != TokenLength) throw Exception("Given token is not the expected length.", __FILE__, __LINE__);
    std::memcpy(credentials_, channelId.data(), ChannelIdLength);
    std::memcpy(credentials_ + ChannelIdLength, token.data(), TokenLength);
    // In bytes: 16 seconds of stream above which blocks are dropped, 2 seconds below which
    // sending resumes. Computed in 64 bits, so no bitrate overflows them.
    highWatermark_ = i64(u64(bitrate_) * 2);
    // At the default 500000 bit/s, the high watermark is 1,000,000 bytes and the low one 125,000.
    lowWatermark_ = i64(u64(bitrate_) / 4);
}

BroadcastSession::~BroadcastSession() {
    authTimer_.reset();
    mediaRestartTimer_.reset();
    progressTimer_.reset();
    connector_.reset();
    stream_.reset();
    reader_.reset();
}

// connectStart_ lets onConnected deduct the time the connect took from the authentication wait. An
// immediate nonzero result fails the session and is also returned.
int BroadcastSession::connect() {
    connector_ = new Connector(reactor_, makeCallback<&BroadcastSession::onConnected>(this), serverAddress_);
    connectStart_ = TimeValue::steadyNow();
    const int result = connector_->connect(connectTimeout_);
    if (result != 0) fail(ConnectFailed);
    return result;
}

// Idle, Authenticating, Rejected and Failed all report the connecting text.
std::string BroadcastSession::statusText() const {
    if (state_ == ReadingMedia) return "Reading from media";
    if (state_ == Broadcasting) return "Broadcasting";
    return "Connecting to broadcast server";
}

void BroadcastSession::onConnected(Ptr<Connector>, const sockaddr_in&, int fd) {
    // An fd of -1 ends the session as a failed connect.
    if (fd == -1) return fail(ConnectFailed);
    const TimeValue elapsed = TimeValue::steadyNow() - connectStart_;
    try {
        stream_ = new PacketizedNetworkStream(reactor_, fd, makeCallback<&BroadcastSession::onPacket>(this),
                                              makeCallback<&BroadcastSession::onStreamError>(this),
                                              makeCallback<&BroadcastSession::onStreamClosed>(this));
    } catch (const Exception&) {
        // The stream has closed the socket it was given.
        return fail("Encountered error on connection to broadcast server");
    }
    state_ = Authenticating;
    send(makePacket(AuthRequest, 0));
    if (state_ == Failed) return;  // the send failed: nothing more to wait for
    // The connect and the authentication together get at least the connect time-out, and the
    // authentication alone at least 10 s.
    authWait_ = std::max(TimeValue(MinAuthWaitMicros), connectTimeout_ - elapsed);
    authTimer_ = new Timer(reactor_, makeCallback<&BroadcastSession::onAuthTimeout>(this));
    authTimer_->schedule(authWait_);
}

void BroadcastSession::onAuthTimeout(Timer*) {
    authTimer_.reset();
    fail("Timed out while authenticating with the broadcast server");
}

// Compares the 29 credential bytes after the type byte; a payload shorter than the prefix is
// invalid.
bool BroadcastSession::validPacket(const Buffer& payload) const {
    return payload.size() >= PrefixLength &&
           std::memcmp(payload.data() + 1, credentials_, ChannelIdLength + TokenLength) == 0;
}

void BroadcastSession::onPacket(Ptr<PacketizedNetworkStream>, Ptr<Buffer> payload) {
    // A packet with wrong credentials fails the session in any state.
    if (!validPacket(*payload)) return fail(InvalidPacket);
    const u8 type = u8(payload->data()[0]);
    if (state_ == Authenticating) {
        // Only an answer ends the wait: any other packet leaves the time-out running, so a
        // server that never answers cannot hold the session in this state.
        if (type == AuthAccepted) {
            authTimer_.reset();
            startMedia();
        } else if (type == AuthRejected) {
            // A rejection shuts down without fail(), so the state is Rejected and the error text
            // stays empty.
            shutdown();
            state_ = Rejected;
            errorText_.clear();
        }
        return;
    }
    // After authentication, only acknowledgements are acted on; other types are ignored.
    if (type == MediaAck) onAck(*payload);
}

void BroadcastSession::onAck(const Buffer& payload) {
    // An acknowledgement with no block outstanding is an error.
    if (unacknowledged_.empty()) return fail(UnexpectedAck);
    // The ack body is an 8-byte offset then a 4-byte length. A short body makes reader.ok() false,
    // and only the oldest outstanding block may be acknowledged.
    ByteReader reader(payload.data() + PrefixLength, payload.size() - PrefixLength);
    const u64 offset = reader.be64();
    const u32 length = reader.be32();
    const AckRecord& front = unacknowledged_.front();
    if (!reader.ok() || offset != front.offset || length != front.length) return fail(MismatchingAck);
    unacknowledged_.pop_front();
    // The length matched the queued accounted length, so this subtracts exactly what onMediaBlock
    // added.
    bytesInFlight_ -= length;
    bytesUploaded_ += length;
}

void BroadcastSession::onStreamError(Ptr<PacketizedNetworkStream>) {
    fail("Encountered error on connection to broadcast server");
}

void BroadcastSession::onStreamClosed(Ptr<PacketizedNetworkStream>) {
    fail("Broadcast connection closed by server");
}

void BroadcastSession::startMedia() {
    state_ = ReadingMedia;
    // A new reader counts as a media event, so a restart is progress for the stall check.
    ++mediaEvents_;
    const auto failed = makeCallback<&BroadcastSession::onMediaFailed>(this);
    reader_ = new LocalVlcConnector(reactor_, mediaAddress_, makeCallback<&BroadcastSession::onMediaHeader>(this),
                                    makeCallback<&BroadcastSession::onMediaBlock>(this), failed, failed);
    // The progress timer is created on the first media start only; later restarts keep its
    // schedule.
    if (!progressTimer_) {
        progressTimer_ = new Timer(reactor_, makeCallback<&BroadcastSession::onProgressCheck>(this));
        noteProgress();
    }
    reader_->connect();
}

// A source that refuses or breaks keeps the reader retrying, which counts as progress: only a
// connection that stays open and silent (or a server that stops acknowledging) ends the session.
void BroadcastSession::onProgressCheck(Timer*) {
    // If no header, block or new reader arrived and the retry count is unchanged over a whole
    // period, the source stalled. If blocks were owed at the last check and no bytes were
    // acknowledged since, the server stalled.
    if (mediaEvents_ == checkedMediaEvents_ && readerRetries() == checkedReaderRetries_) return fail(MediaStalled);
    if (checkedAckOwed_ && bytesUploaded_ == checkedUploaded_) return fail(ServerStalled);
    noteProgress();
}

void BroadcastSession::noteProgress() {
    checkedMediaEvents_ = mediaEvents_;
    checkedReaderRetries_ = readerRetries();
    checkedUploaded_ = bytesUploaded_;
    checkedAckOwed_ = !unacknowledged_.empty();
    progressTimer_->schedule(TimeValue(ProgressPeriodMicros));
}

// 0 when no reader exists, for example after shutdown().
int BroadcastSession::readerRetries() const { return reader_ ? reader_->retryCount() : 0; }

// The header is not queued for acknowledgement, but its length advances the offset, so the first
// block's offset equals the header length.
void BroadcastSession::onMediaHeader(const char* data, u32 length) {
    state_ = Broadcasting;
    ++mediaEvents_;
    Ptr<Buffer> packet = makePacket(StreamHeader, length);
    std::memcpy(packet->data() + PrefixLength, data, length);
    send(packet);
    streamOffset_ += length;
}

void BroadcastSession::onMediaBlock(const char* data, u32 length) {
    // Hysteresis: dropping starts above the high watermark and stops only below the low one. At
    // 500000 bit/s it starts past 1,000,000 bytes in flight and resumes under 125,000.
    if (dropping_ && bytesInFlight_ < u64(lowWatermark_)) {
        dropping_ = false;
    } else if (!dropping_ && bytesInFlight_ > u64(highWatermark_)) {
        dropping_ = true;
    }
    const TimeValue now = TimeValue::steadyNow();
    if (!mediaStarted_) {
        mediaStartTime_ = now;
        mediaStarted_ = true;
    }
    // Counts half-second units since the first block; a block 3.2 s in gets time 6.
    const u32 time = u32((now - mediaStartTime_).milliseconds() / MediaTimeUnitMillis);
    // Each block counts 4 bytes over its data. The same amount advances the offset and feeds the
    // queue, in-flight, dropped and read counters; a 1000-byte block advances the offset by 1004.
    const u32 accounted = length + 4;
    ++mediaEvents_;
    if (dropping_) {
        bytesDropped_ += accounted;
    } else {
        // The body is an 8-byte offset, a 4-byte time, then the data.
        Ptr<Buffer> packet = makePacket(MediaData, 12 + length);
        u8* body = reinterpret_cast<u8*>(packet->data()) + PrefixLength;
        putBe64(body, streamOffset_);
        putBe32(body + 8, time);
        std::memcpy(body + 12, data, length);
        unacknowledged_.push_back({streamOffset_, accounted});
        bytesInFlight_ += accounted;
        send(packet);
    }
    // The offset advances for dropped blocks too, so the next block sent skips over the dropped
    // bytes.
    streamOffset_ += accounted;
    bytesReadFromVideoSource_ += accounted;
}

// Both reader failure callbacks land here. The failure does not end the session; only the progress
// check can, and one timer is reused and rescheduled.
void BroadcastSession::onMediaFailed() {
    if (!mediaRestartTimer_) mediaRestartTimer_ = new Timer(reactor_, makeCallback<&BroadcastSession::onMediaRestart>(this));
    mediaRestartTimer_->schedule(TimeValue(MediaRestartMicros));
}

// The timer is released before startMedia() replaces reader_ with a new reader.
void BroadcastSession::onMediaRestart(Timer*) {
    mediaRestartTimer_.reset();
    startMedia();
}

// shutdown() runs first, then the state and text are set; a later fail() overwrites the text.
void BroadcastSession::fail(const char* text) {
    shutdown();
    state_ = Failed;
    errorText_ = text;
}

// stream_ is closed but kept, unlike the timers, connector and reader, which are dropped.
void BroadcastSession::shutdown() {
    authTimer_.reset();
    mediaRestartTimer_.reset();
    progressTimer_.reset();
    connector_.reset();
    reader_.reset();
    if (stream_) stream_->close();
}

// The caller fills the body after the 30-byte prefix.
Ptr<Buffer> BroadcastSession::makePacket(BroadcastPacketType type, u32 bodyLength) const {
    Ptr<Buffer> packet = new Buffer(PrefixLength + bodyLength);
    packet->data()[0] = char(type);
    std::memcpy(packet->data() + 1, credentials_, ChannelIdLength + TokenLength);
    return packet;
}

void BroadcastSession::send(Ptr<Buffer> packet) {
    // Before the connection exists, stream_ is null and the packet is discarded.
    if (stream_) stream_->send(packet);
}

}  // namespace kestiv
