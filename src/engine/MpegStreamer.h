// MpegStreamer: the engine's chunk ring, which writes the stream to the player in chunk order.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/Buffer.h"
#include "core/Callback.h"
#include "core/EventHandler.h"
#include "core/Ptr.h"
#include "core/SelectReactor.h"
#include "core/TimeValue.h"
#include "core/Types.h"
#include "overlay/BufferPool.h"
#include "overlay/DonetBuffer.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// What the engine needs of its player output besides the ring itself.
class MpegStreamerInterface : public BufferPool {
public:
    using BufferPool::BufferPool;

    virtual void start(Callback<void()> owner, const std::string& text, int playerSocket) = 0;
    virtual void startBuffering() = 0;
    virtual void stop() = 0;
    virtual void unsubscribe() = 0;
    virtual void addMetadata(u32 id, Ptr<Buffer> item) = 0;
    virtual int bytesSent() const = 0;
    virtual int bufsReceived() const = 0;
    virtual int bufsMissing() const = 0;
    virtual int bytesReceived() const = 0;
};

// Waits until `prebufferCount` consecutive chunks are present behind the exchange window's
// tail, then writes chunk payloads to the player socket strictly in id order, each preceded by
// the metadata item it needs. Chunk startId + k is due k x 500 ms after streaming started (the
// prebuffered ones at once), on the steady clock; a chunk still missing when due is skipped and
// counted. A chunk whose metadata item is not held waits for it, but no longer than its due time
// (the prebuffered ones: until the first chunk after the prebuffer is due); it is then skipped
// and counted as a missing one, since its item may never come (any partner can name any id).
//
// Engine worker thread only, except unsubscribe() and the counters, which any thread may use.
// When the streamer stops itself (unsubscribed, or the player's connection failed) it does so
// from its own pending notice, never inside the exchange node's call that noticed it, and then
// calls its owner once.
class MpegStreamer : public MpegStreamerInterface, public Event_Handler {
public:
    enum StreamerState : i32 { NotStarted = 0, Started = 1, Buffering = 2, Streaming = 3, Stopped = 4 };

    static constexpr u32 NoId = 0xFFFFFFFF;
    static constexpr u32 MaxMetadataItems = 32;
    static constexpr u64 ChunkPeriodMicros = 500000;

    // The unit written to the player: a metadata item (kind 0) or a chunk (kind 1).
    struct SendItem {
        i32 kind = 0;
        Ptr<Buffer> metadataBuffer;   // kind 0; null when the needed item is not held
        u32 metadataId = NoId;        // kind 0; NoId when not held
        std::shared_ptr<DonetBuffer> buffer;  // kind 1; empty when the chunk is missing
        u32 sent = 0;
        u32 skip = 0;                 // kind 1: leading payload bytes never written

        bool holdsData() const { return kind == 0 ? bool(metadataBuffer) : bool(buffer); }
        u32 length() const;
        const char* data() const;
        // The metadata id this item stands for once written; NoId when it holds nothing.
        u32 itemMetadataId() const;
    };

    // `prebufferCount` is taken as 1 when 0 and as the window size when larger. `drop` is kept
    // and never acted on.
    MpegStreamer(int prebufferCount, SelectReactor* reactor, int drop);
    // stop(); leaves the reactor's pending set.
    ~MpegStreamer() override;

    // Begins again from Started with an empty ring and owns `playerSocket` from here on (the
    // previous one is closed). `owner` is called after the streamer stops itself.
    void start(Callback<void()> owner, const std::string& text, int playerSocket) override;
    // Streaming starts once enough chunks are in; clears the unsubscribe request.
    void startBuffering() override;
    // Cancels the timer and write interest, closes the player socket, empties the ring. The
    // metadata and the counters stay. Never calls the owner.
    void stop() override;
    // Any thread: the streamer stops itself at its next step and calls its owner.
    void unsubscribe() override { unsubscribeFlag = true; }
    // Keeps at most 32 items (dropping the lowest id first), under any u32 id; resumes output
    // waiting for a metadata item.
    void addMetadata(u32 id, Ptr<Buffer> item) override;

    int bytesSent() const override { return int(bytesSent_.load()); }
    int bufsReceived() const override { return bufsReceived_; }
    int bufsMissing() const override { return bufsMissing_; }
    int bytesReceived() const override { return bytesReceived_; }
    // Chunks handed to the player (written or being written) since construction; any thread.
    int chunksWritten() const { return chunksWritten_; }

    void setWindowPosition(u32 windowEnd) override;
    void onBufferInserted(const Chunk& chunk) override;

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    void handle_exception(int fd) override;
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override;

    StreamerState state() const { return state_; }
    u32 sendId() const { return sendId_; }
    u32 startId() const { return startId_; }
    // The first id of the first run of prebufferCount present ids between the lowest id
    // received while buffering and the window end; NoId when there is none yet.
    u32 findStartBuffer() const;
    // When chunk `id` is due for writing.
    TimeValue dueTime(u32 id) const;
    // Until when chunk `id`, present, waits for the metadata item it needs before it is skipped.
    TimeValue metadataDeadline(u32 id) const;
    // A timer waits for the next chunk, or for the metadata item it needs, until it falls due.
    bool waitingForBuffer() const { return waitTimerId != 0; }

private:
    void reset();
    void tryStart();
    void sendData();
    SendItem nextItem();
    void skipMissing();
    void scheduleWaitForBufferTimer(TimeValue delay);
    void cancelWaitTimer();
    void dropWriteInterest();
    // Stops and calls the owner from the next notify pass.
    void stopSelf();

    SelectReactor* reactor;
    StreamerState state_ = NotStarted;
    int waitTimerId = 0;
    u32 prebufferCount;
    u32 window;
    std::string text;
    SocketHandle playerSocket;
    SendItem current;
    TimeValue startTime;
    std::atomic<u32> bytesSent_{0};
    std::map<u32, Ptr<Buffer>> metadata;
    bool writeInterest = false;
    u32 windowPosition = NoId;
    u32 sendId_ = NoId;
    // The metadata id of the last item written. Every u32 is a valid id, so whether anything
    // was written since start is kept apart.
    u32 lastMetadataId = NoId;
    bool wroteSinceStart = false;
    u32 lowestId = NoId;
    u32 startId_ = NoId;
    Callback<void()> owner;
    std::atomic<bool> unsubscribeFlag{false};
    bool stopRequested = false;
    int drop;
    std::atomic<int> bufsReceived_{0};
    std::atomic<int> bufsMissing_{0};
    std::atomic<int> bytesReceived_{0};
    std::atomic<int> chunksWritten_{0};
};

}  // namespace kestiv
