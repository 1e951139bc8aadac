/*
 * Drives one HTTP fetch from the engine's local server. The constructor opens the connection,
 * onConnected sends the GET, onData reads and discards each batch while adding its size to the
 * counter, and onClosed, which serves as both close callbacks, ends the player in Closed.
 */
#include "engine/NullVideoPlayer.h"

#include "core/NodeId.h"

namespace kestiv {

NullVideoPlayer::NullVideoPlayer(SelectReactor* reactor, const std::string& path, u16 port,
                                 const TimeValue& connectTimeout)
    : path(path) {
    connection = new HttpClientConnection(makeSockAddr(INADDR_LOOPBACK, port), reactor,
                                          makeCallback<&NullVideoPlayer::onConnected>(this),
                                          makeCallback<&NullVideoPlayer::onData>(this),
                                          makeCallback<&NullVideoPlayer::onClosed>(this),
                                          makeCallback<&NullVideoPlayer::onClosed>(this));
    // A nonzero result means the connect never started and no callback will follow, so the player
    // ends in Closed here.
    if (connection->connect(connectTimeout) != 0) onClosed();
}

NullVideoPlayer::~NullVideoPlayer() { connection.reset(); }

void NullVideoPlayer::onConnected() {
    connection->sendRequest("GET", path);
    // The send may have failed and closed already.
    if (state_ == Connecting) state_ = RequestSent;
}

void NullVideoPlayer::onData(HttpClientConnection* c) {
    char scratch[HttpClientConnection::ReadLimit];
    bytesReceived_ += c->read(scratch);
    state_ = Receiving;
}

void NullVideoPlayer::onClosed() {
    // The connection may have closed its socket already; close() is then a no-op.
    connection->close();
    state_ = Closed;
}

}  // namespace kestiv
