#include "broadcast/LocalVlcConnector.h"

#include <cstring>

#include "core/Exception.h"

namespace kestiv {

namespace {

// The ASF Header Object GUID 75B22630-668E-11CF-A6D9-00AA0062CE6C as it is stored.
constexpr unsigned char HeaderObjectGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// The low 32 bits of the little-endian u64 object size at offset 16.
u32 headerObjectSize(const char* peek) {
    const auto* p = reinterpret_cast<const unsigned char*>(peek) + 16;
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

}  // namespace

LocalVlcConnector::LocalVlcConnector(Reactor* reactor, const sockaddr_in& source, DataCallback onHeader,
                                     DataCallback onBlock, NoticeCallback onSourceClosed, NoticeCallback onGaveUp)
    : reactor_(reactor),
      onHeader_(onHeader),
      onBlock_(onBlock),
      onSourceClosed_(onSourceClosed),
      onGaveUp_(onGaveUp) {
    retryTimer_ = new Timer(reactor_, makeCallback<&LocalVlcConnector::onRetryTimer>(this));
    connection_ = new HttpClientConnection(source, reactor_, makeCallback<&LocalVlcConnector::onConnected>(this),
                                           makeCallback<&LocalVlcConnector::onData>(this),
                                           makeCallback<&LocalVlcConnector::onError>(this),
                                           makeCallback<&LocalVlcConnector::onClosed>(this), ReceiveSize);
}

LocalVlcConnector::~LocalVlcConnector() {
    retryTimer_->cancel();
}

int LocalVlcConnector::connect() {
    Ptr<LocalVlcConnector> self(this);
    int result = -1;
    try {
        result = connection_->connect(TimeValue(ConnectTimeoutMicros));
    } catch (const Exception&) {
        // No socket could be made: a failure like any other, tried again later.
    }
    if (result != 0) retry();
    return result;
}

void LocalVlcConnector::retry() {
    Ptr<LocalVlcConnector> self(this);
    if (++retryCount_ >= MaxFailures) {
        retryTimer_->cancel();
        onGaveUp_();
        return;
    }
    retryTimer_->schedule(TimeValue(RetryDelayMicros));
}

void LocalVlcConnector::onRetryTimer(Timer*) {
    connect();
}

void LocalVlcConnector::onConnected() {
    // A request that fails at once calls back into retry(), whose give-up may release the reader.
    Ptr<LocalVlcConnector> self(this);
    connection_->sendRequest("GET", "/");
    readState_ = ExpectHeader;
    wantedBytes_ = PeekSize;
    collectedBytes_ = 0;
}

void LocalVlcConnector::onError() {
    retry();
}

void LocalVlcConnector::onClosed() {
    Ptr<LocalVlcConnector> self(this);
    onSourceClosed_();
}

void LocalVlcConnector::onData(HttpClientConnection*) {
    Ptr<LocalVlcConnector> self(this);
    collectedBytes_ += connection_->read(wantedBytes_ - collectedBytes_, buffer_ + collectedBytes_);
    if (collectedBytes_ < wantedBytes_) return;
    switch (readState_) {
    case ExpectHeader:
        afterPeek(false);
        break;
    case PeekBetweenBlocks:
        afterPeek(true);
        break;
    case ReadingHeader: {
        const u32 length = collectedBytes_;
        readState_ = ReadingBlock;
        wantedBytes_ = BlockSize;
        collectedBytes_ = 0;
        onHeader_(buffer_, length);
        break;
    }
    default:
        readState_ = PeekBetweenBlocks;
        wantedBytes_ = PeekSize;
        collectedBytes_ = 0;
        onBlock_(buffer_, BlockSize);
        break;
    }
}

// The first 24 bytes of the body, or of what follows a block, are in the buffer.
void LocalVlcConnector::afterPeek(bool betweenBlocks) {
    if (std::memcmp(buffer_, HeaderObjectGuid, sizeof HeaderObjectGuid) != 0) {
        if (!betweenBlocks) return giveUp();
        readState_ = ReadingBlock;  // they begin the next block and stay in the buffer
        wantedBytes_ = BlockSize;
        return;
    }
    const u32 size = headerObjectSize(buffer_);
    // A header that would not fit the buffer is refused like a body that is not ASF.
    if (size < MinHeaderObject || size > MaxHeaderObject) return giveUp();
    readState_ = ReadingHeader;
    wantedBytes_ = size + DataObjectStart;
}

void LocalVlcConnector::giveUp() {
    connection_->close();
    onGaveUp_();
}

}  // namespace kestiv
