// BroadcastSession: one attempt to upload a live ASF stream to a broadcast server, from connect to failure or release.
#pragma once

#include <netinet/in.h>

#include <deque>
#include <string>

#include "broadcast/LocalVlcConnector.h"
#include "broadcast/PacketizedNetworkStream.h"
#include "core/Buffer.h"
#include "core/Connector.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Timer.h"
#include "core/Types.h"

namespace kestiv {

// Broadcast packets: a type byte, the 13-byte channel id and the 16-byte token, then the fields
// of the type; all numbers big-endian.
enum BroadcastPacketType : u8 {
    AuthRequest = 0,
    AuthAccepted = 2,
    AuthRejected = 3,
    StreamHeader = 4,
    MediaData = 5,
    MediaAck = 6,
};

// Connects to the server, authenticates with the channel id and token, then sends the stream
// header and numbered media blocks from its media reader, matches acknowledgements in order and
// drops blocks while too many bytes are unacknowledged. Every failure ends in state Failed with
// an error text; a rejection in AuthRejected. Once authenticated, a whole progress period in
// which the media reader neither delivers nor retries, or in which blocks stay unacknowledged
// without a single acknowledgement, is a failure too: a source or server that stalls does not
// hold the broadcast for ever. Runs on the reactor's thread; held through Ptr by the
// supervisor, which releases it only from outside the session's own callbacks.
class BroadcastSession : public PtrInterface<BroadcastSession> {
public:
    enum State { Idle = 0, Authenticating = 1, Rejected = 2, ReadingMedia = 3, Broadcasting = 4, Failed = 5 };

    static constexpr u32 ChannelIdLength = 13;
    static constexpr u32 TokenLength = 16;
    static constexpr u32 PrefixLength = 1 + ChannelIdLength + TokenLength;
    static constexpr u32 MediaPrefixLength = PrefixLength + 12;
    static constexpr u32 AckLength = PrefixLength + 12;
    static constexpr u32 DefaultBitrate = 500000;
    static constexpr u64 ProgressPeriodMicros = 30000000;

    // Throws Exception when the channel id is not 13 characters or the token not 16. A bitrate of
    // 0 means 500000 bit/s. Nothing happens before connect().
    BroadcastSession(Reactor* reactor, const sockaddr_in& media, TimeValue connectTimeout,
                     const std::string& channelId, const sockaddr_in& server, const std::string& token,
                     u32 bitrate);
    // Cancels the timers and releases the connector, the stream (closing its socket) and the reader.
    ~BroadcastSession();
    BroadcastSession(const BroadcastSession&) = delete;
    BroadcastSession& operator=(const BroadcastSession&) = delete;

    // Starts the TCP connect to the server: 0 when under way, else the error (state Failed).
    int connect();

    int state() const { return state_; }
    // "Connecting to broadcast server", "Reading from media" or "Broadcasting".
    std::string statusText() const;
    // Why the session failed; empty unless the state is Failed.
    const std::string& errorText() const { return errorText_; }

    u64 bytesInFlight() const { return bytesInFlight_; }
    u64 bytesDropped() const { return bytesDropped_; }
    u64 bytesUploaded() const { return bytesUploaded_; }
    u64 bytesReadFromVideoSource() const { return bytesReadFromVideoSource_; }
    i64 highWatermark() const { return highWatermark_; }
    i64 lowWatermark() const { return lowWatermark_; }
    u64 streamOffset() const { return streamOffset_; }
    bool dropping() const { return dropping_; }
    // The authentication wait armed after the connect; 0 before.
    TimeValue authWait() const { return authWait_; }

private:
    struct AckRecord {
        u64 offset;
        u32 length;
    };

    void onConnected(Ptr<Connector> connector, const sockaddr_in& target, int fd);
    void onPacket(Ptr<PacketizedNetworkStream> stream, Ptr<Buffer> payload);
    void onAck(const Buffer& payload);
    void onStreamError(Ptr<PacketizedNetworkStream> stream);
    void onStreamClosed(Ptr<PacketizedNetworkStream> stream);
    void onMediaHeader(const char* data, u32 length);
    void onMediaBlock(const char* data, u32 length);
    void onMediaFailed();
    void onAuthTimeout(Timer* timer);
    void onMediaRestart(Timer* timer);
    void onProgressCheck(Timer* timer);
    void noteProgress();
    int readerRetries() const;
    void startMedia();
    void fail(const char* text);
    void shutdown();
    bool validPacket(const Buffer& payload) const;
    Ptr<Buffer> makePacket(BroadcastPacketType type, u32 bodyLength) const;
    void send(Ptr<Buffer> packet);

    Reactor* reactor_;
    sockaddr_in mediaAddress_;
    sockaddr_in serverAddress_;
    char credentials_[ChannelIdLength + TokenLength];  // channel id then token, as in a packet
    TimeValue connectTimeout_;
    u32 bitrate_;
    bool dropping_ = false;
    i64 highWatermark_;
    i64 lowWatermark_;
    Ptr<Timer> authTimer_;
    Ptr<Timer> mediaRestartTimer_;
    Ptr<Timer> progressTimer_;
    TimeValue connectStart_;
    TimeValue authWait_;
    Ptr<Connector> connector_;
    Ptr<PacketizedNetworkStream> stream_;
    Ptr<LocalVlcConnector> reader_;
    int state_ = Idle;
    std::string errorText_;
    u64 streamOffset_ = 0;
    std::deque<AckRecord> unacknowledged_;
    u64 bytesInFlight_ = 0;
    u64 bytesDropped_ = 0;
    u64 bytesUploaded_ = 0;
    u64 bytesReadFromVideoSource_ = 0;
    TimeValue mediaStartTime_;
    bool mediaStarted_ = false;
    // Progress seen by the last check: media events (headers, blocks, new readers), the reader's
    // failures, the bytes acknowledged, and whether blocks were waiting for acknowledgement.
    u64 mediaEvents_ = 0;
    u64 checkedMediaEvents_ = 0;
    int checkedReaderRetries_ = 0;
    u64 checkedUploaded_ = 0;
    bool checkedAckOwed_ = false;
};

}  // namespace kestiv
