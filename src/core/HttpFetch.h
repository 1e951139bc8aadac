// HttpFetch: one GET of an "http://" URL with a dotted IPv4 host, a reply cap and a time-out.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Callback.h"
#include "core/Connector.h"
#include "core/EventHandler.h"
#include "core/HttpReader.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// Held through Ptr<HttpFetch> (its handlers keep a reference while they call back). Follows no
// redirect, reuses no connection and looks no name up. The body ends where the server closes.
class HttpFetch : public Event_Handler, public PtrInterface<HttpFetch> {
public:
    using Bytes = std::shared_ptr<std::vector<char>>;
    // (url, body): a 2xx reply (or a status line without a status) ended by the server's close;
    // `body` holds exactly the body bytes.
    using OkCallback = Callback<void(const std::string&, Bytes)>;
    // (url): connect, send, receive, header, status, size or time-out failed.
    using FailCallback = Callback<void(const std::string&)>;

    // Stores the arguments and arms the overall time-out (unless Never); nothing else until
    // start(). A reply of `maxSize` bytes or more, header and body together, fails.
    HttpFetch(Reactor* reactor, std::string url, u32 maxSize, OkCallback onOk, FailCallback onFail,
              TimeValue timeout);
    // Leaves the reactor, cancels the time-out, closes the socket; calls nothing.
    ~HttpFetch() override;
    HttpFetch(const HttpFetch&) = delete;
    HttpFetch& operator=(const HttpFetch&) = delete;

    // Parses the URL, builds the request and starts the connect. 0: under way, and exactly one
    // of onOk and onFail follows as the fetch's last action (the owner may release it there).
    // WSAEINVAL (10022): the host is not a dotted IPv4 address or the port is not all digits;
    // -1: the connect failed at once. After a non-zero result only the time-out can still fire.
    int start();

    // True when the status line of `header` has a 2xx status, or fewer than two words.
    static bool statusAccepted(const char* header, int headerLength);

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    void handle_exception(int fd) override;
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override {}

private:
    void onConnected(Ptr<Connector> c, const sockaddr_in& target, int fd);
    void onHeader(int fd, int headerLength, Bytes buffer);
    void onReaderError(int fd);
    void succeed();
    void fail();
    void closeSocket();
    void cancelTimeout();

    Ptr<Connector> connector;
    std::shared_ptr<HttpReader> reader;
    Reactor* reactor;
    std::string url;
    SocketHandle fd;
    bool registered = false;
    OkCallback onOk;
    FailCallback onFail;
    Bytes body;
    u32 maxSize;
    u32 received = 0;
    int timerId = 0;
    std::string request;
    u32 sent = 0;
};

}  // namespace kestiv
