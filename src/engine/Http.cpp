/*
 * Runs the loopback HTTP server for the media player: the listener gives each accepted socket to
 * an HttpReader, and onRequest classifies the request line, makes the connection the player
 * connection and acts on it. A stream request starts an HttpFetch lookup of the channel on the
 * named server; its reply is parsed for the root address, which goes to the owner with the player
 * socket, while a failed lookup records an error code and closes the client. The player socket
 * passes from pending_ to ownedPlayer_ and, once the owner calls playerTaken, to the stream
 * writer.
 */
#include "engine/Http.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "core/NodeId.h"
#include "core/Strings.h"
#include "platform/Socket.h"

namespace kestiv {

namespace {

constexpr int WantedSendBuffer = 524288;

// Bytes a request path may not hold: blanks, control bytes and DEL.
bool hasControlBytes(const std::string& path) {
    // 0x21 is the first byte above the space, so spaces, tabs and other control bytes are all
    // caught.
    for (unsigned char c : path)
        if (c < 0x21 || c == 0x7F) return true;
    return false;
}

}  // namespace

Http::Http(Reactor* reactor, u16 port) : reactor(reactor) {
    const int fd = bindTcpSocket(makeSockAddr(INADDR_LOOPBACK, port));
    if (fd < 0) throw Exception("could not find port to bind to", __FILE__, __LINE__);
    // The handle holds the socket until release passes it to the listener.
    SocketHandle socket(fd);
    growSocketBuffer(fd, WantedSendBuffer, SO_SNDBUF);
    // The listener owns the socket from here on, also when its constructor throws.
    listener = std::make_shared<Listener>(reactor, socket.release(), makeCallback<&Http::onAccept>(this), 1);
    const sockaddr_in& bound = listener->localAddress();
    // The address and port are converted to host order before printing.
    std::printf("http %s:%u\n", ipToString(ntohl(bound.sin_addr.s_addr)).c_str(), unsigned(ntohs(bound.sin_port)));
    std::fflush(stdout);
}

Http::~Http() {
    lookup.reset();
    listener.reset();
    dropReader();
    releasePlayer();
}

void Http::setCallbacks(ResolvedCallback resolved, Notice unsubscribe, Notice shutdown, Notice replaced) {
    onResolved = resolved;
    onUnsubscribe = unsubscribe;
    onShutdown = shutdown;
    onReplaced = replaced;
}

void Http::dropReader() {
    reader.reset();
    pending_.reset();
}

void Http::onAccept(int fd, sockaddr_in) {
    setNonBlocking(fd);
    // One request is read at a time: a connection that had not finished its request yet is
    // closed rather than left open and unread.
    dropReader();
    // pending_ owns the socket now, so dropping the reader also closes it.
    pending_.reset(fd);
    reader = std::make_shared<HttpReader>(reactor, fd, makeCallback<&Http::onRequest>(this),
                                          makeCallback<&Http::onReaderError>(this), RequestTimeout,
                                          RequestLimit);
}

void Http::onReaderError(int) { dropReader(); }

void Http::refuse(SocketHandle connection) { sendOn(connection.get(), NotFound); }

void Http::adoptPlayer(SocketHandle connection) {
    playerFd_ = connection.get();
    ownedPlayer_ = std::move(connection);
}

void Http::onRequest(int, int headerLength, HttpReader::Bytes buffer) {
    reader.reset();
    // The socket leaves pending_ here; for a refused request the handle closes it once the 404 is
    // sent and refuse returns.
    SocketHandle connection = std::move(pending_);
    std::string path;
    const Request request = classify(std::string(buffer->data(), size_t(headerLength)), path);
    if (request == Refused) return refuse(std::move(connection));

    // The owner is told before the new connection replaces the old player descriptor.
    if (playerFd_ != -1 && onReplaced) onReplaced();
    const int fd = connection.get();
    adoptPlayer(std::move(connection));

    switch (request) {
    case Unsubscribe:
        sendOk();
        if (onUnsubscribe) onUnsubscribe();
        return;
    case Shutdown:
        if (onShutdown) onShutdown();
        return;
    case NoStream:
        return sendNotFound();
    case Stream: {
        const size_t comma = path.find(',');
        channel_ = path.substr(comma + 1);
        lookupChannel(channel_, path.substr(0, comma));
        // A lookup that could not start has closed the connection already.
        if (playerFd_ == fd) sendOk();
        return;
    }
    default:
        return;
    }
}

Http::Request Http::classify(const std::string& header, std::string& path) {
    // Only the request line counts; the header lines after it are never looked at.
    const std::vector<std::string> words = split(header.substr(0, header.find("\r\n")), " ");
    if (words.size() < 2 || words[0] != "GET" || words[1].empty() || words[1][0] != '/' ||
        hasControlBytes(words[1]))
        return Refused;
    path = words[1].substr(1);
    if (path == "UNSUBSCRIBE") return Unsubscribe;
    if (path == "SHUTDOWN") return Shutdown;
    if (path.empty()) return Idle;
    const size_t comma = path.find(',');
    // "a,b" is a Stream; "a," and "abc" are NoStream.
    return comma == std::string::npos || comma + 1 == path.size() ? NoStream : Stream;
}

void Http::lookupChannel(const std::string& channel, const std::string& server) {
    // A new lookup replaces any still in flight.
    lookup.reset();
    if (usableServer(server)) {
        lookup = new HttpFetch(reactor, "http://" + server + "/channelHostPort/" + channel, LookupLimit,
                               makeCallback<&Http::onLookupDone>(this),
                               makeCallback<&Http::onLookupFailed>(this), LookupTimeout);
        if (lookup->start() == 0) return;
    }
    // An unusable server and a fetch that fails to start are both reported as NoReply, which also
    // closes the client.
    lookupFailed(NoReply);
}

bool Http::usableServer(const std::string& server) {
    const size_t colon = server.find(':');
    const std::string host = server.substr(0, colon);
    if (host.empty() || host.find_first_not_of("0123456789.") != std::string::npos) return false;
    if (colon == std::string::npos) return true;
    u64 port = 0;
    return parseDecimal(server.substr(colon + 1), 65535, port) && port != 0;
}

int Http::evaluateLookupReply(const std::string& reply, std::string& rootSpec) {
    // The no-channel text wins even when "ok|" also appears.
    if (reply.find(NoChannelText) != std::string::npos) return NoChannel;
    const size_t ok = reply.find("ok|");
    if (ok == std::string::npos) return BadReply;
    const size_t start = ok + 3;
    const size_t end = reply.find_first_of(" \t\r\n", start);
    rootSpec = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return 0;
}

void Http::onLookupDone(const std::string&, HttpFetch::Bytes reply) {
    // Taking the fetch out keeps it alive to the end of its own callback, while lookingUp()
    // already reads false.
    Ptr<HttpFetch> done = std::move(lookup);
    std::string rootSpec;
    const int result = evaluateLookupReply(std::string(reply->begin(), reply->end()), rootSpec);
    if (result != 0) return lookupFailed(result);
    lastLookupError_ = 0;
    if (onResolved) onResolved(rootSpec, playerFd_, channel_);
}

void Http::onLookupFailed(const std::string&) { lookupFailed(NoReply); }

void Http::lookupFailed(int error) {
    // Kept for the owner's status, then the player connection is closed.
    lastLookupError_ = error;
    closeClient();
}

void Http::releasePlayer() {
    ownedPlayer_.reset();
    playerFd_ = -1;
}

void Http::closeClient() {
    dropReader();
    releasePlayer();
    lookup.reset();
}

void Http::sendOk() { sendOn(playerFd_, Ok); }

void Http::sendNotFound() { sendOn(playerFd_, NotFound); }

void Http::sendOn(int fd, const char* text) {
    // -1 means no player connection, and nothing is sent.
    if (fd != -1) sendSocket(fd, text, std::strlen(text));
}

}  // namespace kestiv
