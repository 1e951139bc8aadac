// HttpClientConnection: one HTTP/1.0 request whose response body streams to the owner.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "core/Callback.h"
#include "core/Connector.h"
#include "core/EventHandler.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// Held through Ptr<HttpClientConnection> (its handlers keep a reference while they call back).
// The response header is stripped unread; the body is offered through onData until the owner
// has taken it, so a slow owner holds the socket back. Usual order: connect, onConnected,
// sendRequest, then onData/read repeatedly, then onClosed (or onError at any point).
class HttpClientConnection : public PtrInterface<HttpClientConnection>, public Event_Handler {
public:
    using Notice = Callback<void()>;
    using DataCallback = Callback<void(HttpClientConnection*)>;

    // Bytes read() copies at most when no other limit is given.
    static constexpr u32 ReadLimit = 32768;
    // A response header (up to and including its blank line) longer than this ends in onError.
    static constexpr u32 MaxHeader = 16384;

    // Bytes one receive takes from the socket unless the owner asks for another size.
    static constexpr u32 ReceiveSize = 4096;

    // Stores everything; no socket yet. onConnected: the TCP connect succeeded. onData: body
    // bytes are ready, take them with read(). onError: the connect failed or the connection
    // broke, the socket is closed. onClosed: the server closed and every body byte was taken.
    // `receiveSize` bytes are taken from the socket at a time (an owner that reads a fast
    // stream in small steps asks for more, to make fewer receives).
    HttpClientConnection(const sockaddr_in& address, Reactor* reactor, Notice onConnected,
                         DataCallback onData, Notice onError, Notice onClosed, u32 receiveSize = ReceiveSize);
    // As close(), then releases the connector.
    ~HttpClientConnection() override;
    HttpClientConnection(const HttpClientConnection&) = delete;
    HttpClientConnection& operator=(const HttpClientConnection&) = delete;

    // Starts a connect, discarding an earlier socket and response. 0: under way, onConnected or
    // onError follows; otherwise the connector's error and no callback.
    int connect(const TimeValue& timeout);
    // Writes "<method> <path> HTTP/1.0\r\n\r\n"; called by the owner from onConnected.
    void sendRequest(const std::string& method, const std::string& path);
    // Copies up to ReadLimit body bytes into `destination` (room for ReadLimit bytes) and
    // returns the count. Call at least once from every onData.
    u32 read(char* destination);
    // The same with at most `maxLength` bytes (`destination` holds that many).
    u32 read(u32 maxLength, char* destination);
    // Leaves the reactor, closes the socket, cancels the redelivery timer; no callback.
    void close();

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    void handle_exception(int fd) override;
    // The redelivery timer: offers untaken bytes again, or reports the close.
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override {}

private:
    void onConnect(Ptr<Connector> c, const sockaddr_in& target, int fd);
    void collectHeader(u32 n);
    void armRedelivery();
    void fail();

    Reactor* reactor;
    sockaddr_in address;
    Notice onConnected;
    DataCallback onData;
    Notice onError;
    Notice onClosed;
    Ptr<Connector> connector;
    SocketHandle fd;
    std::string request;
    std::vector<char> receiveBuffer;
    u32 unreadCount = 0;
    const char* readPosition = nullptr;
    bool peerClosed = false;
    int redeliveryTimer = 0;
    bool headerDone = false;
    std::string pendingText;
};

}  // namespace kestiv
