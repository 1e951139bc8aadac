/*
 * Frames packets over a non-blocking TCP socket, each one a 4-byte big-endian length followed by
 * its bytes. Outgoing packets queue in outgoing_ and leave through flush, which gathers the
 * lengths and payloads of up to 32 packets into one vector send. advance then walks sendingLength_
 * and sentCount_ across what was written, and a short or blocked write registers write interest so
 * that handle_output resumes later. Incoming bytes are read as alternating parts, length then
 * payload, tracked by readingLength_ and receivedCount_; a completed payload goes to
 * packetCallback_. Errors and the peer's close shut the socket first, then notify through a
 * callback that receives the stream as a Ptr.
 */
#include "broadcast/PacketizedNetworkStream.h"

#include <sys/uio.h>

#include <algorithm>
#include <new>
#include <utility>

#include "core/Bytes.h"
#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "platform/Socket.h"
#include "platform/SocketVector.h"

namespace kestiv {

PacketizedNetworkStream::PacketizedNetworkStream(Reactor* reactor, int fd, PacketCallback packetCallback,
                                                 NoticeCallback errorCallback, NoticeCallback closeCallback)
    : reactor_(reactor),
      fd_(fd),
      packetCallback_(packetCallback),
      errorCallback_(errorCallback),
      closeCallback_(closeCallback) {
    // A -1 descriptor is refused before the reactor ever sees it.
    if (fd == -1) throw Exception("Invalid fd passed into PacketizedNetworkStream constructor!", __FILE__, __LINE__);
    setNonBlocking(fd);
    reactor_->register_handler(fd, this, Reactor::ReadMask);
}

PacketizedNetworkStream::~PacketizedNetworkStream() {
    close();
    incoming_.reset();
}

void PacketizedNetworkStream::send(Ptr<Buffer> packet) {
    if (!packet || packet->size() == 0 || !fd_) return;
    // Each packet costs its payload plus 4 length bytes against the bound; for example, a
    // 1000-byte packet adds 1004.
    const size_t size = 4 + size_t(packet->size());
    // A peer that stops reading costs at most the bound, not whatever the owner keeps sending.
    if (queuedBytes_ + size > MaxQueuedBytes) return closeWithError();
    try {
        outgoing_.push_back(std::move(packet));
    } catch (const std::bad_alloc&) {
        return closeWithError();
    }
    queuedBytes_ += size;
    // Write interest is already registered, so handle_output will flush once the socket has room.
    if (writePending_) return;
    if (!flush()) closeWithError();
}

bool PacketizedNetworkStream::flush() {
    // Packets per gathered send: each adds its length and its payload.
    constexpr size_t Gather = 32;
    while (!outgoing_.empty()) {
        iovec parts[2 * Gather];
        u8 lengths[Gather][4];
        int count = 0;
        size_t offered = 0;
        for (size_t i = 0; i < outgoing_.size() && i < Gather; ++i) {
            const Buffer& packet = *outgoing_[i];
            // Length bytes are rebuilt on every pass, since the lengths array lives only for this
            // loop iteration.
            putBe32(lengths[i], packet.size());
            // Only the front packet can be partly written.
            const u32 lengthDone = i > 0 ? 0 : sendingLength_ ? sentCount_ : 4;
            const u32 payloadDone = i > 0 || sendingLength_ ? 0 : sentCount_;
            if (lengthDone < 4) parts[count++] = {lengths[i] + lengthDone, 4 - lengthDone};
            parts[count++] = {packet.data() + payloadDone, packet.size() - payloadDone};
            offered += 4 - lengthDone + packet.size() - payloadDone;
        }
        const long n = sendVector(fd_.get(), parts, count);
        if (n <= 0) {
            // A send that takes nothing is waited out like one that would block.
            if (n < 0 && socketError() != WSAEWOULDBLOCK) return false;
            waitWritable();
            return true;
        }
        // Every byte the socket took is credited before deciding whether to continue.
        advance(size_t(n));
        // A short write means the socket is full: wait for room instead of asking again.
        if (size_t(n) < offered) {
            waitWritable();
            return true;
        }
    }
    return true;
}

// Moves the write position `sent` bytes on, through lengths and payloads, dropping whole packets.
void PacketizedNetworkStream::advance(size_t sent) {
    // sent counts bytes across lengths and payloads, matching how queuedBytes_ is charged in send.
    queuedBytes_ -= sent;
    while (sent > 0) {
        // Parts alternate between the front packet's 4-byte length and its payload. For example,
        // 10 bytes sent with a fresh 3-byte packet followed by another packet means: 4 length
        // bytes, 3 payload bytes and a pop, then 3 of the next length with sentCount_ left at 3.
        const u32 partSize = sendingLength_ ? 4 : outgoing_.front()->size();
        const u32 taken = u32(std::min<size_t>(sent, partSize - sentCount_));
        sentCount_ += taken;
        sent -= taken;
        if (sentCount_ < partSize) return;
        sentCount_ = 0;
        if (sendingLength_) {
            sendingLength_ = false;
        } else {
            sendingLength_ = true;
            outgoing_.pop_front();
        }
    }
}

void PacketizedNetworkStream::waitWritable() {
    reactor_->register_handler(fd_.get(), this, Reactor::WriteMask);
    writePending_ = true;
}

void PacketizedNetworkStream::close() {
    if (!fd_) return;
    // The last flush is a single attempt; any write interest it registers is removed by shutSocket
    // right after.
    flush();
    shutSocket();
}

void PacketizedNetworkStream::shutSocket() {
    // The write state is reset so that a later flush or send finds nothing queued.
    outgoing_.clear();
    queuedBytes_ = 0;
    sendingLength_ = true;
    sentCount_ = 0;
    writePending_ = false;
    if (!fd_) return;
    reactor_->remove_handler(fd_.get(), Reactor::AllMasks);
    fd_.reset();
}

void PacketizedNetworkStream::closeWithError() {
    shutSocket();
    // The local Ptr is held across the callback, which may release the owner's reference.
    Ptr<PacketizedNetworkStream> self(this);
    errorCallback_(self);
}

void PacketizedNetworkStream::closeByPeer() {
    shutSocket();
    Ptr<PacketizedNetworkStream> self(this);
    closeCallback_(self);
}

void PacketizedNetworkStream::handle_output(int) {
    if (!fd_) return;
    // Write interest is one-shot: it is dropped here and registered again by flush if the socket
    // fills.
    reactor_->remove_handler(fd_.get(), Reactor::WriteMask);
    writePending_ = false;
    if (!flush()) closeWithError();
}

void PacketizedNetworkStream::handle_input(int) {
    // At most two reads, so one readiness delivers at most one packet.
    if (readPart(true) == ReadStep::Continue) readPart(false);
}

PacketizedNetworkStream::ReadStep PacketizedNetworkStream::readPart(bool firstRead) {
    if (!fd_) return ReadStep::Stop;
    char* into = readingLength_ ? reinterpret_cast<char*>(lengthBytes_) : incoming_->data();
    const u32 wanted = readingLength_ ? 4 : incomingLength_;
    const long n = recvSocket(fd_.get(), into + receivedCount_, wanted - receivedCount_);
    // Zero bytes is the peer's orderly close.
    if (n == 0) {
        closeByPeer();
        return ReadStep::Stop;
    }
    if (n < 0) {
        if (socketError() != WSAEWOULDBLOCK) closeWithError();
        return ReadStep::Stop;
    }
    receivedCount_ += u32(n);
    // A partial part keeps receivedCount_ and waits for the next readiness.
    if (receivedCount_ < wanted) return ReadStep::Stop;
    receivedCount_ = 0;
    return partComplete(firstRead);
}

PacketizedNetworkStream::ReadStep PacketizedNetworkStream::partComplete(bool firstRead) {
    if (readingLength_) {
        incomingLength_ = getBe32(lengthBytes_);
        // An announced length above the bound fails the stream before any buffer is allocated.
        if (incomingLength_ > MaxIncomingLength) {
            closeWithError();
            return ReadStep::Stop;
        }
        if (incomingLength_ == 0) {
            // The peer's empty packet reads as its close.
            closeByPeer();
            return ReadStep::Stop;
        }
        // The payload buffer is allocated at exactly the announced length, between 1 and
        // MaxIncomingLength.
        incoming_ = new Buffer(incomingLength_);
        readingLength_ = false;
        return firstRead ? ReadStep::Continue : ReadStep::Stop;
    }
    readingLength_ = true;
    incomingLength_ = 0;
    // The buffer is moved out, leaving incoming_ empty until the next length is read.
    Ptr<Buffer> packet = std::move(incoming_);
    Ptr<PacketizedNetworkStream> self(this);
    packetCallback_(self, packet);
    return ReadStep::Stop;
}

void PacketizedNetworkStream::handle_exception(int) {
    throw Exception("should never happen", __FILE__, __LINE__);
}

void PacketizedNetworkStream::handle_timeout(const TimeValue&, int) {}

void PacketizedNetworkStream::handle_notify() {}

}  // namespace kestiv
