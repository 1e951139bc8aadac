// Http: the engine's local HTTP server for the media player, and the channel lookup it starts.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include "core/Callback.h"
#include "core/HttpFetch.h"
#include "core/HttpReader.h"
#include "core/Listener.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"

namespace kestiv {

// Listens on 127.0.0.1 (backlog 1). Every connection is accepted and its request header read;
// the first complete GET on a connection makes it the player connection, replacing the one
// before. A GET of "/<server>,<channel>" is answered "HTTP/1.1 200 OK\r\n\r\n" and starts the
// lookup of the channel on the directory server <server>; its root address goes to the
// owner with the player's socket. "/UNSUBSCRIBE" and "/SHUTDOWN" go to the owner as well.
// Engine worker thread only; the owner (Control) reads lastLookupError and port().
//
// The player socket: the server closes it itself until the owner reports playerTaken(); from
// then on the stream writer owns it and the server keeps only its number, so every release
// closes it exactly once.
class Http {
public:
    // (rootSpec, playerFd, channel)
    using ResolvedCallback = Callback<void(const std::string&, int, const std::string&)>;
    using Notice = Callback<void()>;

    // Lookup results kept in lastLookupError().
    enum : int { NoChannel = -20, BadReply = -21, NoReply = -22 };

    static constexpr u32 RequestLimit = 4096;
    static constexpr u32 LookupLimit = 4096;
    static constexpr TimeValue RequestTimeout{30000000};
    static constexpr TimeValue LookupTimeout{30000000};

    static constexpr const char* Ok = "HTTP/1.1 200 OK\r\n\r\n";
    static constexpr const char* NotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
    static constexpr const char* NoChannelText = "No physical channel available";

    // Binds 127.0.0.1:`port` (0: the system chooses), raises the send buffer that accepted
    // connections inherit, listens and prints "http <address>:<port>". Throws Exception
    // "could not find port to bind to" when the port cannot be bound.
    Http(Reactor* reactor, u16 port);
    // Closes the listener, a connection whose request is still being read, and the player
    // connection unless the stream writer owns it. Calls nothing.
    virtual ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // Set by the owner once, before the reactor runs: channel resolved, UNSUBSCRIBE, SHUTDOWN,
    // and "another player" (called before the server switches to the new connection; the owner
    // stops the stream and calls closeClient()).
    void setCallbacks(ResolvedCallback resolved, Notice unsubscribe, Notice shutdown, Notice replaced);

    // The bound port, host order; fixed for the server's life.
    u16 port() const { return ntohs(listener->localAddress().sin_port); }
    // The current player connection, -1 when none.
    int playerFd() const { return playerFd_; }
    // 0, or the result of the last lookup that gave no root address (-20, -21, -22).
    int lastLookupError() const { return lastLookupError_; }
    // The channel of the last stream request.
    const std::string& channel() const { return channel_; }
    // True while a channel lookup is under way.
    bool lookingUp() const { return bool(lookup); }

    // The owner handed the player socket to the stream writer, which closes it from now on.
    void playerTaken() { ownedPlayer_.release(); }
    // Forgets the player connection, closing it unless the stream writer owns it.
    void releasePlayer();
    // Drops the request being read, the player connection (as releasePlayer) and the lookup.
    void closeClient();
    // One send of the 200 / 404 reply on the player connection; the result is ignored.
    void sendOk();
    void sendNotFound();

    // What a request asks for. Refused: not a GET of a "/" path, or a path with a blank, a
    // control byte or DEL. Idle: "/" alone. NoStream: a path without a comma, or ending in one.
    enum Request { Refused, Idle, Unsubscribe, Shutdown, NoStream, Stream };
    // Reads the request line of `header`; `path` gets the path without its leading "/".
    static Request classify(const std::string& header, std::string& path);
    // The directory server part of a stream path: a dotted address (the fetch checks its
    // form), optionally ":" and a port 1..65535. Nothing else may reach the lookup URL: a "/"
    // or "@" there would change which server or path is asked.
    static bool usableServer(const std::string& server);
    // The root address in a lookup reply: 0 and `rootSpec` set, or -20 / -21.
    static int evaluateLookupReply(const std::string& reply, std::string& rootSpec);

private:
    void onAccept(int fd, sockaddr_in peer);
    void onReaderError(int fd);
    void onRequest(int fd, int headerLength, HttpReader::Bytes buffer);
    void refuse(SocketHandle connection);
    void lookupChannel(const std::string& channel, const std::string& server);
    void onLookupDone(const std::string& url, HttpFetch::Bytes reply);
    void onLookupFailed(const std::string& url);
    void lookupFailed(int error);
    void dropReader();
    void adoptPlayer(SocketHandle connection);
    void sendOn(int fd, const char* text);

    Reactor* reactor;
    int playerFd_ = -1;
    SocketHandle ownedPlayer_;  // the player socket until the stream writer takes it
    std::shared_ptr<HttpReader> reader;
    SocketHandle pending_;      // the connection whose request `reader` reads
    std::shared_ptr<Listener> listener;
    Ptr<HttpFetch> lookup;
    ResolvedCallback onResolved;
    Notice onUnsubscribe;
    Notice onShutdown;
    Notice onReplaced;
    std::string channel_;
    int lastLookupError_ = 0;
};

}  // namespace kestiv
