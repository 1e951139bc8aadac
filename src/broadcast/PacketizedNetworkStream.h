// PacketizedNetworkStream: whole packets (4-byte big-endian length, then the bytes) both ways over one TCP socket.
#pragma once

#include <deque>

#include "core/Buffer.h"
#include "core/Callback.h"
#include "core/EventHandler.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"

namespace kestiv {

class PacketizedNetworkStream : public PtrInterface<PacketizedNetworkStream>, public Event_Handler {
public:
    using PacketCallback = Callback<void(Ptr<PacketizedNetworkStream>, Ptr<Buffer>)>;
    using NoticeCallback = Callback<void(Ptr<PacketizedNetworkStream>)>;

    // The longest packet accepted from the peer; a longer announced length fails the stream.
    static constexpr u32 MaxIncomingLength = 65536;
    // The most unwritten bytes (lengths and payloads) the stream holds for a peer that does not
    // read; a packet that would pass it fails the stream.
    static constexpr size_t MaxQueuedBytes = 4u << 20;

    // Takes ownership of the connected socket `fd` (also when it throws: the socket is closed
    // then), makes it non-blocking and reads from it. Each callback gets the stream as a Ptr and
    // may release the owner's reference; errorCallback and closeCallback come after the socket is
    // closed. fd -1 throws Exception.
    PacketizedNetworkStream(Reactor* reactor, int fd, PacketCallback packetCallback,
                            NoticeCallback errorCallback, NoticeCallback closeCallback);
    // A last flush of what the socket takes at once, then the socket is closed.
    ~PacketizedNetworkStream() override;
    PacketizedNetworkStream(const PacketizedNetworkStream&) = delete;
    PacketizedNetworkStream& operator=(const PacketizedNetworkStream&) = delete;

    // Queues one packet behind the others and writes what the socket takes now. An empty packet,
    // or one given after the stream closed, is dropped. A send error, or a packet that would leave
    // more than MaxQueuedBytes unwritten, closes the stream, drops the queue and calls
    // errorCallback before send returns.
    void send(Ptr<Buffer> packet);
    // Writes queued packets until the queue is empty or the socket would block; false on an error.
    // Lengths and payloads of several packets leave in one gathered send.
    bool flush();
    // Flushes once, drops the queue and closes the socket without any callback; the object stays.
    void close();

    bool isOpen() const { return bool(fd_); }
    // Packets queued and not yet completely written.
    size_t queuedPackets() const { return outgoing_.size(); }
    // Bytes of those packets (with their lengths) not yet written.
    size_t queuedBytes() const { return queuedBytes_; }

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    void handle_exception(int fd) override;
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override;

private:
    enum class ReadStep { Stop, Continue };
    ReadStep readPart(bool firstRead);
    ReadStep partComplete(bool firstRead);
    void advance(size_t sent);
    void waitWritable();
    void shutSocket();
    void closeWithError();
    void closeByPeer();

    Reactor* reactor_;
    SocketHandle fd_;
    PacketCallback packetCallback_;
    NoticeCallback errorCallback_;
    NoticeCallback closeCallback_;
    bool writePending_ = false;
    bool sendingLength_ = true;
    u32 sentCount_ = 0;
    bool readingLength_ = true;
    u32 receivedCount_ = 0;
    u32 incomingLength_ = 0;
    u8 lengthBytes_[4] = {};
    Ptr<Buffer> incoming_;
    std::deque<Ptr<Buffer>> outgoing_;
    size_t queuedBytes_ = 0;
};

}  // namespace kestiv
