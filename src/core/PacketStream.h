// PacketStream: frames one connected non-blocking TCP socket into typed packets on the reactor.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "core/Buffer.h"
#include "core/Callback.h"
#include "core/EventHandler.h"
#include "core/PacketFraming.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Timer.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// Always owned through std::shared_ptr (make_shared); it keeps itself alive for each reactor call
// and each send, so an owner may drop its last reference from inside a callback. One thread only.
class PacketStream : public std::enable_shared_from_this<PacketStream>, public Event_Handler {
public:
    // A complete packet: `header` has exactly the type's header length; `payload` is null for
    // types without a payload field, else exactly the announced length (empty when 0).
    using PacketCallback =
        Callback<void(std::shared_ptr<PacketStream> stream, int fd, Ptr<Buffer> header, Ptr<Buffer> payload)>;
    // The stream has failed and left the reactor; the socket is still open (close() closes it).
    using CloseCallback = Callback<void(std::shared_ptr<PacketStream> stream, int fd)>;

    // Limits on memory held for a slow peer or an owner that has not attached yet.
    static constexpr size_t MaxQueuedBytes = 16u << 20;
    static constexpr size_t MaxParkedBytes = 4u << 20;

    // The receive buffer: `used` buffered bytes from the start of `data`.
    struct Scratch {
        static constexpr int Capacity = 10240;
        Scratch();
        // Counts `n` more bytes received at data + used; throws when they exceed the free space.
        void pushBytes(int n);
        // Drops `n` bytes from the front, moving the rest to the start.
        void popBytes(int n);

        std::unique_ptr<char[]> data;
        int capacity = Capacity;
        int used = 0;
    };

    // Takes ownership of `fd`, a connected socket already made non-blocking, and registers it for
    // reading. `timeout` (microseconds, 0 for none) fails the stream once it has passed. When the
    // socket's addresses cannot be read it throws "call to getsocketname() failed", registers
    // nothing and leaves `fd` to the caller to close.
    PacketStream(Reactor* reactor, int fd, PacketCallback onPacket, CloseCallback onClose, TimeValue timeout);
    // Closes the socket (close()) when that has not happened yet.
    ~PacketStream() override;
    PacketStream(const PacketStream&) = delete;
    PacketStream& operator=(const PacketStream&) = delete;

    // Queues one packet (`header` exactly as on the wire, `payload` may be null) and writes what the
    // socket takes now; buffers are shared, not copied. True when queued or written. False (packet
    // dropped) when the stream is no longer open; when the write fails (the stream then leaves the
    // reactor without a callback and the caller must close() it); or when more than MaxQueuedBytes
    // would wait, which fails the stream (close callback).
    bool send(Ptr<Buffer> header, Ptr<Buffer> payload);

    // Silent shutdown: leaves the reactor, closes the socket, drops queued and parked packets; no
    // callback. Returns the close result, or -1 when already closed.
    int close();

    // Install a callback after construction. Packets parked while no packet callback was set, and a
    // close owed while no close callback was set, are handed over on the reactor's next pass (the
    // packets first); packets read before that pass queue behind them. Past MaxParkedBytes parked
    // the stream fails. No effect once closed.
    void setPacketCallback(PacketCallback callback);
    void setCloseCallback(CloseCallback callback);

    // Identification only; the framing never reads it.
    void setName(std::string name) { name_ = std::move(name); }
    const std::string& name() const { return name_; }

    // The socket's own and remote address, read at construction.
    const sockaddr_in& localAddress() const { return localAddress_; }
    const sockaddr_in& peerAddress() const { return peerAddress_; }

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    // Never registered for exceptions: throws "should never happen".
    void handle_exception(int fd) override;
    // Fails the stream.
    void handle_timeout(const TimeValue& now, int arg) override;
    // Hands over parked packets, then an owed close.
    void handle_notify() override;

private:
    struct Frame {
        Ptr<Buffer> header;
        Ptr<Buffer> payload;
        size_t size() const { return header->size() + (payload ? payload->size() : 0); }
    };

    bool receiveOnce(const std::shared_ptr<PacketStream>& self);
    bool parse(const std::shared_ptr<PacketStream>& self);
    void deliver(const std::shared_ptr<PacketStream>& self, Ptr<Buffer> header, Ptr<Buffer> payload);
    long writeFrom(const Frame& frame, u32 offset);
    bool flush();
    void leaveReactor();
    void fail();
    void abandon();
    void onTimeout(Timer* timer);

    Reactor* reactor_;
    SocketHandle fd_;
    std::string name_;
    std::deque<Frame> outgoing_;
    u32 sentOffset_ = 0;
    size_t queuedBytes_ = 0;  // unwritten bytes in outgoing_
    bool writeRegistered_ = false;
    Frame partial_;  // header null when no payload is arriving
    u32 partialReceived_ = 0;
    sockaddr_in localAddress_{};
    sockaddr_in peerAddress_{};
    Scratch scratch_;
    PacketCallback onPacket_;
    CloseCallback onClose_;
    bool open_ = false;
    Ptr<Timer> timeoutTimer_;
    std::deque<Frame> undelivered_;
    size_t parkedBytes_ = 0;
    bool closePending_ = false;
};

}  // namespace kestiv
