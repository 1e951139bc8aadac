// LocalVlcConnector: reads a live ASF stream over HTTP and cuts it into a stream header and 4096-byte media blocks.
#pragma once

#include <netinet/in.h>

#include "core/Callback.h"
#include "core/HttpClientConnection.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Timer.h"
#include "core/Types.h"

namespace kestiv {

// One reader per broadcast session, held through Ptr. The stream header is the ASF Header Object
// plus the first 50 bytes of the Data Object; after it the body is cut into 4096-byte blocks
// without regard to ASF packets, and a Header Object that starts exactly at a block boundary
// begins a new stream header. Failed or broken connections are retried 0.5 s apart; the 20th
// failure gives up. Every callback may release the reader.
class LocalVlcConnector : public PtrInterface<LocalVlcConnector> {
public:
    using DataCallback = Callback<void(const char*, u32)>;
    using NoticeCallback = Callback<void()>;

    static constexpr u32 BlockSize = 4096;
    static constexpr u32 PeekSize = 24;            // GUID and object size
    static constexpr u32 DataObjectStart = 50;     // kept with the header
    static constexpr u32 MinHeaderObject = 30;
    static constexpr u32 MaxHeaderObject = BlockSize - DataObjectStart;
    static constexpr int MaxFailures = 20;
    static constexpr u64 RetryDelayMicros = 500000;
    static constexpr u64 ConnectTimeoutMicros = 1000000;
    // Bytes taken from the source's socket at a time: many blocks per receive.
    static constexpr u32 ReceiveSize = 65536;

    enum ReadState { ExpectHeader = 1, PeekBetweenBlocks = 2, ReadingHeader = 3, ReadingBlock = 4 };

    // Prepares the HTTP connection to `source`; nothing happens before connect().
    // onSourceClosed: the source ended the body. onGaveUp: too many failures, or not ASF.
    LocalVlcConnector(Reactor* reactor, const sockaddr_in& source, DataCallback onHeader, DataCallback onBlock,
                      NoticeCallback onSourceClosed, NoticeCallback onGaveUp);
    ~LocalVlcConnector();
    LocalVlcConnector(const LocalVlcConnector&) = delete;
    LocalVlcConnector& operator=(const LocalVlcConnector&) = delete;

    // Starts a connect with a 1 s time-out; when it cannot start, counts a failure at once.
    // Returns 0 when under way.
    int connect();
    // Counts a failure; schedules the next connect 0.5 s ahead, or gives up at the 20th.
    void retry();

    int retryCount() const { return retryCount_; }
    int readState() const { return readState_; }

private:
    void onConnected();
    void onData(HttpClientConnection* connection);
    void onError();
    void onClosed();
    void onRetryTimer(Timer* timer);
    void afterPeek(bool betweenBlocks);
    void giveUp();

    Reactor* reactor_;
    Ptr<HttpClientConnection> connection_;
    Ptr<Timer> retryTimer_;
    int retryCount_ = 0;
    DataCallback onHeader_;
    DataCallback onBlock_;
    NoticeCallback onSourceClosed_;
    NoticeCallback onGaveUp_;
    char buffer_[BlockSize];
    u32 wantedBytes_ = PeekSize;
    u32 collectedBytes_ = 0;
    int readState_ = ExpectHeader;
};

}  // namespace kestiv
