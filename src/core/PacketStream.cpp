#include "core/PacketStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/Bytes.h"
#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "platform/Socket.h"
#include "platform/SocketVector.h"

namespace kestiv {

PacketStream::Scratch::Scratch() : data(new char[Capacity]) {}

void PacketStream::Scratch::pushBytes(int n) {
    if (n < 0 || n > capacity - used)
        throw Exception("in Scratch::pushBytes: pushed more bytes than free space", __FILE__, __LINE__);
    used += n;
}

void PacketStream::Scratch::popBytes(int n) {
    if (n < 0 || n > used) throw Exception("in Scratch::popBytes: popped more than exists", __FILE__, __LINE__);
    used -= n;
    if (used > 0 && n > 0) std::memmove(data.get(), data.get() + n, size_t(used));
}

PacketStream::PacketStream(Reactor* reactor, int fd, PacketCallback onPacket, CloseCallback onClose,
                           TimeValue timeout)
    : reactor_(reactor), onPacket_(onPacket), onClose_(onClose) {
    // Read before registering: a connection that is already gone leaves nothing behind.
    getLocalAddress(fd, localAddress_);
    getPeerAddress(fd, peerAddress_);
    if (timeout.micros() != 0) {
        timeoutTimer_ = new Timer(reactor_, makeCallback<&PacketStream::onTimeout>(this));
        timeoutTimer_->schedule(timeout);
    }
    reactor_->register_handler(fd, this, Reactor::ReadMask);
    // Owned only from here on: when a step above throws, the caller still closes `fd`.
    fd_.reset(fd);
    open_ = true;
}

PacketStream::~PacketStream() {
    close();
    reactor_->set_pending(this, false);
}

// Leaves the reactor entirely: interest, pending notice and time-out.
void PacketStream::leaveReactor() {
    if (timeoutTimer_) timeoutTimer_->cancel();
    if (fd_) reactor_->remove_handler(fd_.get(), Reactor::AllMasks);
    reactor_->set_pending(this, false);
    writeRegistered_ = false;
    open_ = false;
}

int PacketStream::close() {
    if (timeoutTimer_) timeoutTimer_->cancel();
    if (!fd_) return -1;
    leaveReactor();
    const int result = fd_.close();
    // Nothing can be delivered or written on a closed socket.
    undelivered_.clear();
    parkedBytes_ = 0;
    closePending_ = false;
    outgoing_.clear();
    queuedBytes_ = 0;
    sentOffset_ = 0;
    partial_ = Frame();
    partialReceived_ = 0;
    return result;
}

void PacketStream::fail() {
    if (!open_) return;
    const bool packetsOwed = onPacket_ && !undelivered_.empty();
    leaveReactor();
    if (onClose_ && !packetsOwed) {
        onClose_(shared_from_this(), fd_.get());
        return;
    }
    closePending_ = true;
    // Parked packets already promised to the packet callback go first; the close follows them.
    if (packetsOwed) reactor_->set_pending(this, true);
}

void PacketStream::abandon() { leaveReactor(); }

void PacketStream::onTimeout(Timer*) {
    auto self = shared_from_this();
    fail();
}

void PacketStream::handle_timeout(const TimeValue&, int) {
    auto self = shared_from_this();
    fail();
}

void PacketStream::handle_exception(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void PacketStream::setPacketCallback(PacketCallback callback) {
    onPacket_ = callback;
    if (onPacket_ && !undelivered_.empty() && fd_) reactor_->set_pending(this, true);
}

void PacketStream::setCloseCallback(CloseCallback callback) {
    onClose_ = callback;
    if (onClose_ && closePending_ && fd_) reactor_->set_pending(this, true);
}

void PacketStream::handle_notify() {
    auto self = shared_from_this();
    while (onPacket_ && !undelivered_.empty() && fd_) {
        Frame frame = std::move(undelivered_.front());
        undelivered_.pop_front();
        parkedBytes_ -= frame.size();
        onPacket_(self, fd_.get(), std::move(frame.header), std::move(frame.payload));
    }
    if (onClose_ && closePending_ && fd_) {
        closePending_ = false;
        onClose_(self, fd_.get());
    }
}

// While parked packets wait for the next notify pass, newer ones queue behind them.
void PacketStream::deliver(const std::shared_ptr<PacketStream>& self, Ptr<Buffer> header, Ptr<Buffer> payload) {
    if (onPacket_ && undelivered_.empty()) {
        onPacket_(self, fd_.get(), std::move(header), std::move(payload));
        return;
    }
    Frame frame{std::move(header), std::move(payload)};
    parkedBytes_ += frame.size();
    undelivered_.push_back(std::move(frame));
    if (parkedBytes_ > MaxParkedBytes) fail();
}

// --- receiving ---

// Each receive asks for the rest of a pending payload straight into its Buffer and, behind it,
// for the Scratch's free space; a receive that got all it asked for is followed by another, at
// most three per readiness.
void PacketStream::handle_input(int fd) {
    if (!fd_ || fd != fd_.get()) throw Exception("bad state", __FILE__, __LINE__);
    const auto self = shared_from_this();
    for (int round = 0; round < 3 && open_; ++round) {
        if (!receiveOnce(self)) return;
    }
}

// One receive and the delivery of what it completed; false when the socket has nothing more now
// or the stream stopped.
bool PacketStream::receiveOnce(const std::shared_ptr<PacketStream>& self) {
    iovec iov[2];
    int count = 0;
    u32 payloadWanted = 0;
    if (partial_.header) {
        payloadWanted = partial_.payload->size() - partialReceived_;
        iov[count++] = {partial_.payload->data() + partialReceived_, payloadWanted};
    }
    const int room = scratch_.capacity - scratch_.used;
    iov[count++] = {scratch_.data.get() + scratch_.used, size_t(room)};
    const long n = recvVector(fd_.get(), iov, count);
    if (n <= 0) {
        if (n == 0 || socketError() != WSAEWOULDBLOCK) fail();
        return false;
    }
    const u32 intoPayload = std::min(u32(n), payloadWanted);
    const int intoScratch = int(n - long(intoPayload));
    scratch_.pushBytes(intoScratch);
    if (intoPayload) {
        partialReceived_ += intoPayload;
        if (partialReceived_ == partial_.payload->size()) {
            Frame done = std::move(partial_);
            partial_ = Frame();
            partialReceived_ = 0;
            deliver(self, std::move(done.header), std::move(done.payload));
            if (!open_) return false;
        }
    }
    if (intoScratch && !parse(self)) return false;
    return u32(n) == payloadWanted + u32(room);
}

bool PacketStream::parse(const std::shared_ptr<PacketStream>& self) {
    const u8* base = reinterpret_cast<const u8*>(scratch_.data.get());
    u32 pos = 0;
    u32 avail = u32(scratch_.used);
    bool ok = true;
    while (open_ && avail >= 2) {
        const u8* at = base + pos;
        const u16 type = getBe16(at);
        const u32 headerLength = u32(packetHeaderLength(type));
        if (!isLinkClass(u8(type >> 8)) || headerLength == 0) {
            ok = false;
            break;
        }
        if (avail < headerLength) break;
        const i64 announced = packetPayloadLength(type, at);
        if (announced > i64(MaxPayloadLength)) {
            ok = false;
            break;
        }
        Ptr<Buffer> payload;
        u32 copied = 0;
        if (announced >= 0) {
            payload = new Buffer(u32(announced));
            copied = std::min(u32(announced), avail - headerLength);
            if (copied) std::memcpy(payload->data(), at + headerLength, copied);
        }
        Ptr<Buffer> header = new Buffer(headerLength, reinterpret_cast<const char*>(at));
        pos += headerLength + copied;
        avail -= headerLength + copied;
        if (!payload || copied == payload->size()) {
            partialReceived_ = 0;
            deliver(self, std::move(header), std::move(payload));
        } else {
            // The payload's remaining bytes are received straight into it, never via the Scratch.
            partial_ = Frame{std::move(header), std::move(payload)};
            partialReceived_ = copied;
        }
    }
    scratch_.popBytes(int(pos));
    if (!ok) fail();
    return ok && open_;
}

// --- sending ---

bool PacketStream::send(Ptr<Buffer> header, Ptr<Buffer> payload) {
    if (!open_) return false;
    Frame frame{std::move(header), std::move(payload)};
    const size_t size = frame.size();
    if (queuedBytes_ + size > MaxQueuedBytes) {
        const auto self = shared_from_this();  // the close callback may drop the last reference
        fail();
        return false;
    }
    if (outgoing_.empty()) {
        // Nothing waits: write from the caller's buffers and queue only what the socket left.
        const long n = writeFrom(frame, 0);
        if (n < 0 && socketError() != WSAEWOULDBLOCK) {
            abandon();
            return false;
        }
        const u32 written = n > 0 ? u32(n) : 0;
        if (written == size) return true;
        sentOffset_ = written;
        queuedBytes_ += size - written;
        outgoing_.push_back(std::move(frame));
    } else {
        outgoing_.push_back(std::move(frame));
        queuedBytes_ += size;
        if (!flush()) {
            abandon();
            return false;
        }
    }
    // Write interest is held only while bytes wait.
    if (!outgoing_.empty() && !writeRegistered_) {
        reactor_->register_handler(fd_.get(), this, Reactor::WriteMask);
        writeRegistered_ = true;
    }
    return true;
}

void PacketStream::handle_output(int fd) {
    if (!fd_ || fd != fd_.get()) throw Exception("bad state", __FILE__, __LINE__);
    auto self = shared_from_this();
    if (!flush()) fail();
}

// One gathered send of `frame` from byte `offset` on (header bytes first): the number of bytes
// written, or -1 with the socket error set.
long PacketStream::writeFrom(const Frame& frame, u32 offset) {
    iovec iov[2];
    int count = 0;
    const u32 headerSize = frame.header->size();
    if (offset < headerSize) iov[count++] = {frame.header->data() + offset, headerSize - offset};
    if (frame.payload) {
        const u32 skip = offset > headerSize ? offset - headerSize : 0;
        if (skip < frame.payload->size()) iov[count++] = {frame.payload->data() + skip, frame.payload->size() - skip};
    }
    return count ? sendVector(fd_.get(), iov, count) : 0;
}

// One send of the unwritten rest of the front packet, header and payload together. False on a
// hard error; would-block writes nothing. Later packets wait for later calls.
bool PacketStream::flush() {
    if (outgoing_.empty()) throw Exception("bad state", __FILE__, __LINE__);
    const Frame& front = outgoing_.front();
    const long n = writeFrom(front, sentOffset_);
    if (n < 0) return socketError() == WSAEWOULDBLOCK;
    sentOffset_ += u32(n);
    queuedBytes_ -= size_t(n);
    const u32 total = u32(front.size());
    if (sentOffset_ < total) return true;
    if (sentOffset_ > total) throw Exception("bad state", __FILE__, __LINE__);
    outgoing_.pop_front();
    sentOffset_ = 0;
    if (outgoing_.empty() && writeRegistered_) {
        reactor_->remove_handler(fd_.get(), Reactor::WriteMask);
        writeRegistered_ = false;
    }
    return true;
}

}  // namespace kestiv
