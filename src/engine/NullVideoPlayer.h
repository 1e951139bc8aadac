// NullVideoPlayer: a test player that requests a stream from the engine's own HTTP server and
// counts what it receives.
#pragma once

#include <atomic>
#include <string>

#include "core/HttpClientConnection.h"
#include "core/Ptr.h"
#include "core/SelectReactor.h"
#include "core/TimeValue.h"
#include "core/Types.h"

namespace kestiv {

// One attempt, no reconnect: connect to 127.0.0.1:`port`, send "GET <path> HTTP/1.0", read and
// drop the body, and end in state Closed when the connection fails or the server closes. The
// engine is never told. Held through Ptr by Control; engine worker thread only, except that the
// two counters may be read from any thread.
class NullVideoPlayer : public PtrInterface<NullVideoPlayer> {
public:
    enum State : i32 { Connecting = 0, RequestSent = 1, Receiving = 2, Closed = 3 };

    // Starts the connect at once; a connect that cannot start ends in Closed.
    NullVideoPlayer(SelectReactor* reactor, const std::string& path, u16 port, const TimeValue& connectTimeout);
    // Releases the connection (closing its socket).
    ~NullVideoPlayer() override;
    NullVideoPlayer(const NullVideoPlayer&) = delete;
    NullVideoPlayer& operator=(const NullVideoPlayer&) = delete;

    i32 state() const { return state_; }
    // Body bytes read so far.
    u64 bytesReceived() const { return bytesReceived_; }

private:
    void onConnected();
    void onData(HttpClientConnection* connection);
    void onClosed();

    std::string path;
    std::atomic<i32> state_{Connecting};
    Ptr<HttpClientConnection> connection;
    std::atomic<u64> bytesReceived_{0};
};

}  // namespace kestiv
