// DnsDouble: a DNS server for tests on a loopback UDP port, answering A queries per name.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Types.h"
#include "platform/SocketHandle.h"

namespace kestiv::test {

// Listens on 127.0.0.1 at a port the system chooses and answers on a thread of its own, so the
// test's thread is free to drive the reactor. Names are matched without regard to case or a
// trailing dot. A name with addresses gets them as A records in the order given (other query
// types get an empty answer); a silent name gets no reply at all; any other name gets NXDOMAIN.
class DnsDouble {
public:
    // Binds the socket and starts answering; throws std::runtime_error when the socket fails.
    DnsDouble();
    // Stops the thread, closes the socket and undoes useForResolvers().
    ~DnsDouble();
    DnsDouble(const DnsDouble&) = delete;
    DnsDouble& operator=(const DnsDouble&) = delete;

    u16 port() const { return port_; }
    // "127.0.0.1:<port>", the form the resolver's server setting takes.
    std::string serverSpec() const;

    // Answers `name` with these IPv4 addresses (host byte order), first to last.
    void addHost(const std::string& name, std::vector<u32> addresses);
    // Queries for `name` arrive (and are counted) but are never answered.
    void setSilent(const std::string& name);
    // How many queries of any type for `name` have arrived so far.
    int queriesFor(const std::string& name) const;

    // Points every Resolver constructed from now on at this server, with a per-try time-out and a
    // number of tries. The default try is long enough for a busy machine to answer in; a test
    // that waits for a silent name to fail passes a short one. Undone by the destructor.
    void useForResolvers(int timeoutMs = 5000, int tries = 1);

private:
    struct Entry {
        std::vector<u32> addresses;
        bool silent = false;
    };

    void serve();
    void answer(const u8* query, size_t size, std::vector<u8>& reply);

    SocketHandle fd_;
    SocketHandle stopFd_;  // an eventfd that wakes the thread to stop
    u16 port_ = 0;
    bool usedForResolvers_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, int> queries_;
    std::thread thread_;
};

}  // namespace kestiv::test
