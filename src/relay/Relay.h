// The relay helper's run: it announces a loopback URL to its starter, takes one player, fetches the
// source over HTTP/1.0 and passes the server's reply header and then only the payloads of its
// framed records to the player. One thread, blocking sockets, every wait bounded.
#pragma once

#include <cstddef>
#include <string>

#include "relay/BlockingSocket.h"
#include "relay/RelayArguments.h"

namespace kestiv::relay {

class Relay {
public:
    static constexpr size_t ReceiveSize = 1500;
    static constexpr size_t MaxRequestLine = 8 * 1024;
    static constexpr size_t MaxReplyHeader = 16 * 1024;

    Relay(RelayArguments arguments, TimeLimits limits);

    // Runs to the end of the stream or the first failure; returns the process exit code: -1 when
    // the loopback listener cannot be set up, else 0. Failures are reported on standard error.
    int run();

private:
    bool openListener();
    std::string announcement() const;
    bool acceptPlayer();
    bool readRequestLine();
    bool connectUpstream(const SourceUrl& url);
    bool forwardReplyHeader(std::string& bodyStart);
    void relayRecords(const std::string& bodyStart);
    bool forward(const std::string& bytes);
    bool receive(int fd, const char* peer, char* buffer, size_t& received);

    const RelayArguments arguments;
    const TimeLimits limits;
    Socket listener;
    sockaddr_in listenAddress{};
    Socket player;
    Socket upstream;
};

}  // namespace kestiv::relay
