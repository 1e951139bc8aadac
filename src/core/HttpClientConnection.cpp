/*
 * Drives one HTTP/1.0 exchange on the reactor: a Connector opens the socket, sendRequest writes
 * the request, and handle_input strips the response header in collectHeader and then offers body
 * bytes through onData. unreadCount counts bytes the owner has not yet taken with read, from
 * pendingText or receiveBuffer. While it is non-zero the socket is not read, and a one-shot
 * redelivery timer offers those bytes again.
 */
#include "core/HttpClientConnection.h"

#include <algorithm>
#include <cstring>

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "platform/Socket.h"

namespace kestiv {

HttpClientConnection::HttpClientConnection(const sockaddr_in& address, Reactor* reactor,
                                           Notice onConnected, DataCallback onData,
                                           Notice onError, Notice onClosed, u32 receiveSize)
    : reactor(reactor), address(address), onConnected(onConnected), onData(onData),
      onError(onError), onClosed(onClosed), receiveBuffer(receiveSize) {}

HttpClientConnection::~HttpClientConnection() {
    close();
    connector.reset();
}

// The connector is made before close(), and the state is then reset, so no header text, body bytes
// or close flag from an earlier response carries over.
int HttpClientConnection::connect(const TimeValue& timeout) {
    connector = new Connector(reactor, -1, makeCallback<&HttpClientConnection::onConnect>(this),
                              address);
    close();
    headerDone = false;
    request.clear();
    pendingText.clear();
    unreadCount = 0;
    readPosition = receiveBuffer.data();
    peerClosed = false;
    return connector->connect(timeout);
}

void HttpClientConnection::onConnect(Ptr<Connector>, const sockaddr_in&, int newFd) {
    Ptr<HttpClientConnection> keep(this);
    // -1 means the connect failed; no socket exists yet, so onError is called without close().
    if (newFd == -1) return onError();
    fd.reset(newFd);
    setNonBlocking(newFd);
    onConnected();
}

// A full write goes straight to reading. A would-block send waits for writability, and
// handle_output then resends. A partial write or any other error ends in fail().
void HttpClientConnection::sendRequest(const std::string& method, const std::string& path) {
    request = method + " " + path + " HTTP/1.0" + "\r\n\r\n";
    long n = sendSocket(fd.get(), request.data(), request.size());
    if (n == long(request.size())) {
        reactor->register_handler(fd.get(), this, Reactor::ReadMask);
    } else if (n < 0 && socketError() == WSAEWOULDBLOCK) {
        reactor->register_handler(fd.get(), this, Reactor::WriteMask);
    } else if (n == 0) {
        close();
        onClosed();
    } else {
        fail();
    }
}

void HttpClientConnection::handle_output(int) {
    Ptr<HttpClientConnection> keep(this);
    // The first send wrote nothing, so the whole request goes again from its start.
    long n = sendSocket(fd.get(), request.data(), request.size());
    if (n < 0 && socketError() == WSAEWOULDBLOCK) return;
    if (n != long(request.size())) return fail();
    reactor->remove_handler(fd.get(), Reactor::WriteMask);
    reactor->register_handler(fd.get(), this, Reactor::ReadMask);
}

void HttpClientConnection::handle_input(int) {
    Ptr<HttpClientConnection> keep(this);
    // Until the owner has taken the last receive, nothing more is read: the socket waits.
    if (unreadCount != 0) return onData(this);
    long n = recvSocket(fd.get(), receiveBuffer.data(), receiveBuffer.size());
    if (n < 0) {
        if (socketError() == WSAEWOULDBLOCK) return;
        return fail();
    }
    if (n == 0) {
        // The socket stays open until close() or destruction.
        reactor->remove_handler(fd.get(), Reactor::AllMasks);
        peerClosed = true;
        if (redeliveryTimer != 0) reactor->cancel_timer(redeliveryTimer);
        redeliveryTimer = 0;
        return onClosed();
    }
    unreadCount = u32(n);
    readPosition = receiveBuffer.data();
    if (!headerDone) return collectHeader(u32(n));
    onData(this);
}

void HttpClientConnection::collectHeader(u32 n) {
    // Starting 3 bytes before the old end finds a blank line split across receives: 10 pending
    // bytes ending in CR LF CR, plus a new LF, are searched from offset 7.
    const size_t searchFrom = pendingText.size() >= 3 ? pendingText.size() - 3 : 0;
    pendingText.append(receiveBuffer.data(), n);
    unreadCount = 0;
    const size_t end = pendingText.find("\r\n\r\n", searchFrom);
    if (end == std::string::npos) {
        if (pendingText.size() >= MaxHeader) fail();
        return;
    }
    // With MaxHeader 16384, a blank line found at offset 16381 makes 16385 header bytes, so it
    // still fails.
    if (end + 4 > MaxHeader) return fail();
    pendingText.erase(0, end + 4);
    headerDone = true;
    if (pendingText.empty()) return;
    // Body bytes that came with the header are untaken too: no receive until they are read.
    unreadCount = u32(pendingText.size());
    onData(this);
}

u32 HttpClientConnection::read(char* destination) { return read(ReadLimit, destination); }

// Body bytes left in pendingText after the header are served first, and receiveBuffer at
// readPosition only once pendingText is empty. Leftovers re-arm the timer because the socket will
// not raise another onData: with unreadCount 4096 and maxLength 1000, read returns 1000 and 3096
// wait.
u32 HttpClientConnection::read(u32 maxLength, char* destination) {
    u32 count;
    if (!pendingText.empty()) {
        count = u32(std::min<size_t>(pendingText.size(), maxLength));
        std::memcpy(destination, pendingText.data(), count);
        pendingText.erase(0, count);
        unreadCount = u32(pendingText.size());
        if (unreadCount != 0) armRedelivery();
    } else {
        count = std::min(unreadCount, maxLength);
        std::memcpy(destination, readPosition, count);
        readPosition += count;
        unreadCount -= count;
        if (unreadCount != 0) armRedelivery();
    }
    // The close is reported once the last byte has been taken.
    if (unreadCount == 0 && peerClosed && redeliveryTimer == 0) armRedelivery();
    return count;
}

void HttpClientConnection::armRedelivery() {
    // At most one redelivery timer is armed at a time; it fires after TimeValue(1000) into
    // handle_timeout.
    if (redeliveryTimer == 0) redeliveryTimer = reactor->schedule_timer(this, 0, TimeValue(1000));
}

void HttpClientConnection::handle_timeout(const TimeValue&, int) {
    Ptr<HttpClientConnection> keep(this);
    // The spent timer's id is cleared first, so close() does not cancel it and read can arm a new
    // one from inside onData.
    redeliveryTimer = 0;
    if (unreadCount != 0) return onData(this);
    if (peerClosed) onClosed();
}

// Only read and write masks are ever registered here, so no exception report is expected.
void HttpClientConnection::handle_exception(int) {
    throw Exception("should never happen", __FILE__, __LINE__);
}

void HttpClientConnection::close() {
    if (fd) {
        reactor->remove_handler(fd.get(), Reactor::AllMasks);
        fd.reset();
    }
    if (redeliveryTimer != 0) {
        reactor->cancel_timer(redeliveryTimer);
        redeliveryTimer = 0;
    }
}

// The socket is closed before onError, so the owner sees a finished connection and may drop it
// there.
void HttpClientConnection::fail() {
    close();
    onError();
}

}  // namespace kestiv
