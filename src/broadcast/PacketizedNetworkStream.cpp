#include "broadcast/PacketizedNetworkStream.h"

#include <new>
#include <utility>

#include "core/Bytes.h"
#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "platform/Socket.h"

namespace kestiv {

PacketizedNetworkStream::PacketizedNetworkStream(Reactor* reactor, int fd, PacketCallback packetCallback,
                                                 NoticeCallback errorCallback, NoticeCallback closeCallback)
    : reactor_(reactor),
      fd_(fd),
      packetCallback_(packetCallback),
      errorCallback_(errorCallback),
      closeCallback_(closeCallback) {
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
    try {
        outgoing_.push_back(std::move(packet));
    } catch (const std::bad_alloc&) {
        closeWithError();
        return;
    }
    if (writePending_) return;
    if (!flush()) closeWithError();
}

bool PacketizedNetworkStream::flush() {
    while (!outgoing_.empty()) {
        const Buffer& front = *outgoing_.front();
        u8 lengthBe[4];
        putBe32(lengthBe, front.size());
        const char* part = sendingLength_ ? reinterpret_cast<const char*>(lengthBe) : front.data();
        const u32 partSize = sendingLength_ ? 4 : front.size();
        const long n = sendSocket(fd_.get(), part + sentCount_, partSize - sentCount_);
        if (n <= 0) {
            // A send that takes nothing is waited out like one that would block.
            if (n < 0 && socketError() != WSAEWOULDBLOCK) return false;
            reactor_->register_handler(fd_.get(), this, Reactor::WriteMask);
            writePending_ = true;
            return true;
        }
        sentCount_ += u32(n);
        if (sentCount_ < partSize) continue;
        sentCount_ = 0;
        if (sendingLength_) {
            sendingLength_ = false;
        } else {
            sendingLength_ = true;
            outgoing_.pop_front();
        }
    }
    return true;
}

void PacketizedNetworkStream::close() {
    if (!fd_) return;
    flush();
    shutSocket();
}

void PacketizedNetworkStream::shutSocket() {
    outgoing_.clear();
    sendingLength_ = true;
    sentCount_ = 0;
    writePending_ = false;
    if (!fd_) return;
    reactor_->remove_handler(fd_.get(), Reactor::AllMasks);
    fd_.reset();
}

void PacketizedNetworkStream::closeWithError() {
    shutSocket();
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
    if (n == 0) {
        closeByPeer();
        return ReadStep::Stop;
    }
    if (n < 0) {
        if (socketError() != WSAEWOULDBLOCK) closeWithError();
        return ReadStep::Stop;
    }
    receivedCount_ += u32(n);
    if (receivedCount_ < wanted) return ReadStep::Stop;
    receivedCount_ = 0;
    return partComplete(firstRead);
}

PacketizedNetworkStream::ReadStep PacketizedNetworkStream::partComplete(bool firstRead) {
    if (readingLength_) {
        incomingLength_ = getBe32(lengthBytes_);
        if (incomingLength_ > MaxIncomingLength) {
            closeWithError();
            return ReadStep::Stop;
        }
        if (incomingLength_ == 0) {
            // The peer's empty packet reads as its close.
            closeByPeer();
            return ReadStep::Stop;
        }
        incoming_ = new Buffer(incomingLength_);
        readingLength_ = false;
        return firstRead ? ReadStep::Continue : ReadStep::Stop;
    }
    readingLength_ = true;
    incomingLength_ = 0;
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
