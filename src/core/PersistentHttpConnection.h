// PersistentHttpConnection: queued requests on one keep-alive connection to a named host.
#pragma once

#include <netinet/in.h>

#include <deque>
#include <string>

#include "core/Buffer.h"
#include "core/Callback.h"
#include "core/Connector.h"
#include "core/EventHandler.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Resolver.h"
#include "core/Timer.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// One response on a keep-alive connection, delimited by its "Content-Length" header line. Fed
// the received bytes in any split; never takes bytes past the end of the body.
class ContentLengthResponse {
public:
    // A header (up to and including its blank line) longer than this is refused.
    static constexpr u32 MaxHeader = 16384;
    // An announced body longer than this is refused before anything is allocated.
    static constexpr u32 MaxBody = 1048576 + 64;
    // The most bytes one receive takes.
    static constexpr u32 ReceiveSize = 4096;

    enum Result { Incomplete, Complete, Broken };

    // How many bytes the next receive may take: ReceiveSize, or the rest of the body if smaller.
    u32 receiveLimit() const;
    // Takes the next received bytes. Broken: the header is too long, lacks
    // "\r\nContent-Length: " or its number, announces too much, or bytes follow the body.
    Result feed(const char* data, u32 length);
    // After Complete: the status code, 9 characters into the header (0 when there are no digits).
    int status() const;
    // Everything received before the body phase began (it may end with the first body bytes).
    const std::string& header() const { return header_; }
    Ptr<Buffer> body() const { return body_; }
    // Why the last feed() broke, when there is a text for it; else null.
    const char* failure() const { return failure_; }
    // Forgets the response, ready for the next.
    void reset();

private:
    Result parseHeader(size_t searchFrom);
    Result takeBody(const char* data, u32 length);

    std::string header_;
    Ptr<Buffer> body_;
    u32 contentLength_ = 0;
    u32 receivedCount_ = 0;
    const char* failure_ = nullptr;
};

// Held through Ptr<PersistentHttpConnection>. Resolves the host at once, keeps one connection,
// writes one queued request at a time and completes each with its whole body. A response that is
// not complete within the response time-out of its request's first write (a trickling header, a
// stalled body) breaks the connection. It reconnects by itself while requests are queued,
// resending the front request; after three failed attempts in a row the front request is
// completed with status 0 and an empty body. All on the reactor's thread; callbacks come only from
// the reactor's dispatch.
class PersistentHttpConnection : public PtrInterface<PersistentHttpConnection>,
                                 public Event_Handler {
public:
    // (request text, status, header text, body).
    using ResponseCallback =
        Callback<void(const std::string&, int, const std::string&, Ptr<Buffer>)>;

    // Connect time-out, and the limits of the wait between failed attempts.
    static constexpr u64 ConnectTimeoutUs = 5000000;
    static constexpr u64 FirstRetryDelayUs = 1000000;
    static constexpr u64 MaxRetryDelayUs = 30000000;
    // Failed attempts for one request before it is completed with status 0.
    static constexpr int MaxAttempts = 3;
    // How long a written request may wait for the last byte of its response.
    static constexpr u64 ResponseTimeoutUs = 15000000;

    // Starts resolving `host` (a dotted address resolves at once). The port is always 80 in
    // the engine, and the response time-out ResponseTimeoutUs; tests may name others. Throws
    // "ares_init failed" from the resolver.
    PersistentHttpConnection(Reactor* reactor, const std::string& host, u16 port = 80,
                             TimeValue responseTimeout = TimeValue(ResponseTimeoutUs));
    // Closes the socket and drops queued requests without their callbacks.
    ~PersistentHttpConnection() override;
    PersistentHttpConnection(const PersistentHttpConnection&) = delete;
    PersistentHttpConnection& operator=(const PersistentHttpConnection&) = delete;

    // Queues `text` (a whole request, written unchanged); `onResponse` follows from the
    // reactor's dispatch, never from inside this call. The callback may queue a request but
    // must not release the connection. A host that does not resolve never answers.
    void request(const std::string& text, ResponseCallback onResponse);

    // 0 unresolved, 1 resolved, 2 connecting, 3 connected.
    int connectionState() const { return state; }

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    // The connection broke: close it and reconnect while requests are queued.
    void handle_exception(int fd) override;
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override;

private:
    struct PendingRequest {
        std::string text;
        ResponseCallback onResponse;
    };

    void onResolved(std::string name, u32 ip);
    void onResolveFailed(std::string name);
    void connect();
    void onConnected(Ptr<Connector> c, const sockaddr_in& target, int fd);
    void sendNext();
    void complete();
    void dropSocket();
    void attemptFailed(bool hadConnected);
    void onRetry(Timer*);
    void onResponseTimeout(Timer*);

    Reactor* reactor;
    std::string host;
    u16 port;
    sockaddr_in address{};
    Ptr<Resolver> resolver;
    Ptr<Connector> connector;
    SocketHandle fd;
    int state = 0;
    std::deque<PendingRequest> queue;
    u32 sentCount = 0;
    ContentLengthResponse response;
    bool requestOutstanding = false;
    Ptr<Timer> retryTimer;
    Ptr<Timer> responseTimer;  // armed while a request is outstanding on the connection
    TimeValue responseTimeout;
    int failures = 0;       // failed attempts since the last complete response
    int frontFailures = 0;  // failed attempts for the current front request
    bool giveUpDue = false;  // the retry timer completes the front request with status 0
};

}  // namespace kestiv
