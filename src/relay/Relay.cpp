#include "relay/Relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "relay/HeaderReader.h"
#include "relay/RecordParser.h"

namespace kestiv::relay {

namespace {

void report(const char* message) { std::fprintf(stderr, "%s\n", message); }

}  // namespace

Relay::Relay(RelayArguments arguments, TimeLimits limits)
    : arguments(std::move(arguments)), limits(limits) {}

int Relay::run() {
    if (!openListener()) return -1;
    if (!announceUrl(announcement(), arguments.controlPort, limits.connectMs, limits.idleMs)) return 0;
    if (!acceptPlayer() || !readRequestLine()) return 0;
    const std::optional<SourceUrl> url = SourceUrl::parse(arguments.sourceUrl);
    if (!url || !connectUpstream(*url)) return 0;
    const std::string request = url->request();
    if (sendAll(request.size(), upstream.get(), request.data(), limits.idleMs) != Io::Done) return 0;
    std::string bodyStart;
    if (forwardReplyHeader(bodyStart)) relayRecords(bodyStart);
    return 0;
}

bool Relay::openListener() {
    listener = tcpSocket();
    if (!listener) {
        std::perror("socket failed");
        return false;
    }
    listenAddress.sin_family = AF_INET;
    listenAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listenAddress.sin_port = 0;
    const char* failed = nullptr;
    socklen_t size = sizeof listenAddress;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&listenAddress), sizeof listenAddress) != 0) {
        failed = "bind failed";
    } else if (::listen(listener.get(), 1) != 0) {
        failed = "listen failed";
    } else if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&listenAddress), &size) != 0) {
        failed = "getsockname failed";
    }
    if (failed) {
        std::perror(failed);
        listener.close();
        return false;
    }
    return true;
}

std::string Relay::announcement() const {
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &listenAddress.sin_addr, address, sizeof address);
    char text[64];
    std::snprintf(text, sizeof text, "http://%s:%d/", address, int(ntohs(listenAddress.sin_port)));
    return text;
}

bool Relay::acceptPlayer() {
    if (waitReadable(listener.get(), limits.acceptMs) != Io::Done) {
        report("select failed or timed out waiting for accept");
        listener.close();
        return false;
    }
    player = Socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!player) std::perror("accept failed");
    listener.close();  // one player only: a second one is refused rather than left waiting
    return bool(player);
}

// Reads the player's request up to the end of its first line; the request itself is not used.
bool Relay::readRequestLine() {
    HeaderReader line("\r\n", MaxRequestLine);
    char buffer[ReceiveSize];
    size_t received = 0;
    while (line.state() == HeaderReader::State::Incomplete) {
        if (!receive(player.get(), "player", buffer, received)) return false;
        line.feed(buffer, received);
    }
    if (line.state() == HeaderReader::State::TooLong) report("request line too long");
    return line.state() == HeaderReader::State::Complete;
}

bool Relay::connectUpstream(const SourceUrl& url) {
    in_addr address{};
    upstream = tcpSocket();
    if (!upstream || ::inet_pton(AF_INET, url.address.c_str(), &address) != 1 ||
        connectTo(upstream, address, url.port, limits.connectMs) != Io::Done) {
        report("connect failed");
        return false;
    }
    return true;
}

// Passes the server's reply header, whatever its status, to the player; the bytes that followed
// it in the same receive start the body.
bool Relay::forwardReplyHeader(std::string& bodyStart) {
    HeaderReader header("\r\n\r\n", MaxReplyHeader);
    char buffer[ReceiveSize];
    size_t received = 0;
    size_t taken = 0;
    while (header.state() == HeaderReader::State::Incomplete) {
        if (!receive(upstream.get(), "server", buffer, received)) return false;
        taken = header.feed(buffer, received);
    }
    if (header.state() == HeaderReader::State::TooLong) {
        report("reply header too long");
        return false;
    }
    bodyStart.assign(buffer + taken, received - taken);
    return forward(header.text());
}

// Forwards every payload byte as it arrives until the server ends the stream or the stream, the
// player or a wait fails.
void Relay::relayRecords(const std::string& bodyStart) {
    RecordParser records;
    std::string payload;
    RecordParser::Status status =
        records.feed(reinterpret_cast<const uint8_t*>(bodyStart.data()), bodyStart.size(), payload);
    char buffer[ReceiveSize];
    size_t received = 0;
    // `payload` never holds more than one receive: a record's length costs nothing here.
    while (forward(payload) && status == RecordParser::Status::Ok &&
           receive(upstream.get(), "server", buffer, received)) {
        payload.clear();
        status = records.feed(reinterpret_cast<const uint8_t*>(buffer), received, payload);
    }
}

bool Relay::forward(const std::string& bytes) {
    const Io result = sendAll(bytes.size(), player.get(), bytes.data(), limits.idleMs);
    if (result == Io::TimedOut) report("timed out waiting for the player");
    return result == Io::Done;
}

// One bounded receive; false when the peer closed, failed or made no progress in time.
bool Relay::receive(int fd, const char* peer, char* buffer, size_t& received) {
    const Io result = receiveSome(fd, buffer, ReceiveSize, limits.idleMs, received);
    if (result == Io::TimedOut) std::fprintf(stderr, "timed out waiting for the %s\n", peer);
    return result == Io::Done;
}

}  // namespace kestiv::relay
