// Test helper: a loopback rendezvous service that writes exact bytes, on the test's reactor.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/EndPoint.h"
#include "core/Reactor.h"
#include "core/Types.h"

namespace kestiv::test {

// Plays the root's rendezvous service on its own loopback address: sessions start with 0x3002
// and are answered 0x3003 with the address the service sees; 0x3010/0x3011 are relayed to the
// session they name (0x3013 back when there is none); two 0x3015 naming each other get 0x3016
// {peer, 0, report listener}; a report's 0x3017 gives the peer 0x3018 {reporter, local field,
// report's remote address}; 0x3014 ends the traversal with 0x3013 to the other side. Optionally
// it listens on the probe ports 12007-12012 and records each 0x3019. Every message it receives is
// recorded; `automatic = false` turns the answers off so a test can script them with send().
class RendezvousService {
public:
    struct Message {
        EndPoint session;  // the session (or report/probe connection's remote end) it came from
        std::string bytes;
        u16 type() const;
        EndPoint endPointAt(int offset) const;
    };

    // `address`: a 127.x address of the test's own (host order).
    RendezvousService(Reactor& reactor, u32 address, bool probePorts = false);
    ~RendezvousService();
    RendezvousService(const RendezvousService&) = delete;
    RendezvousService& operator=(const RendezvousService&) = delete;

    sockaddr_in address() const;  // the NAT port
    u16 port() const { return port_; }
    EndPoint reportTarget() const;

    bool automatic = true;
    bool answerRegister = true;  // false: 0x3002 gets no 0x3003
    bool refuseSessions = false;  // close every new session at once
    bool answerProbes = true;     // answer a probe report with a packet (else keep it open)

    // Sessions in the order they registered (their public EndPoints); connected sessions that did
    // not register yet are not listed.
    std::vector<EndPoint> sessions() const;
    size_t connectedSessions() const;
    // Every message received from sessions, in order; reports (0x3017) and probes (0x3019) apart.
    const std::vector<Message>& received() const { return received_; }
    const std::vector<Message>& reports() const { return reports_; }
    const std::vector<Message>& probes() const { return probes_; }
    // The messages of one type received from sessions.
    std::vector<Message> receivedOfType(u16 type) const;
    size_t count(u16 type) const { return receivedOfType(type).size(); }
    // Probe connections accepted so far and their local ports as the service saw them.
    size_t probeConnections() const { return probeConnections_; }

    // Writes raw bytes on a session (false when there is none).
    bool send(const EndPoint& session, const std::string& bytes);
    // Closes a session from the service's side.
    void dropSession(const EndPoint& session);
    void dropAllSessions();

    // Builders of exact messages.
    static std::string addressMessage(u16 type, const EndPoint& e);
    static std::string endPoints(u16 type, std::initializer_list<EndPoint> list);

private:
    class Conn;
    enum Kind { SessionConn, ReportConn, ProbeConn };
    class Acceptor;

    void accepted(Kind kind, int fd);
    void onBytes(Conn& conn);
    void onMessage(Conn& conn, const std::string& bytes);
    void onSessionMessage(Conn& conn, const std::string& bytes);
    void onReport(Conn& conn, const std::string& bytes);
    Conn* sessionNamed(const EndPoint& e);
    void closeConn(Conn* conn);

    Reactor& reactor_;
    u32 address_;
    u16 port_ = 0;
    u16 reportPort_ = 0;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<Message> received_, reports_, probes_;
    std::map<EndPoint, EndPoint> accepts_;  // session -> the peer its 0x3015 named
    size_t probeConnections_ = 0;
};

// 127.0.0.1 with a port, as an EndPoint.
EndPoint loopbackEndPoint(u16 port);

// A 127.x address (host order) of this process's own: 127.`group`.(pid, 16 bits), so that tests
// that run at the same time in other processes never share an address (and its fixed ports).
u32 processLoopbackAddress(u8 group);

}  // namespace kestiv::test
