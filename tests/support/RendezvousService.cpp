/*
 * A rendezvous server double driven by the test's reactor. It listens on a session port, a report
 * port and, optionally, the probe ports 12007 to 12012; each Acceptor hands new sockets to
 * accepted(), which wraps them in a Conn. Conn buffers incoming bytes, and onBytes cuts them into
 * NAT messages by the fixed lengths in natLength. Each message is logged by connection kind before
 * the session, report or probe branch answers it. With automatic set, sessions are relayed
 * connection requests and mutual accepts are paired; tests can also send, drop sessions and read
 * the logs.
 */
#include "support/RendezvousService.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/Bytes.h"
#include "core/EventHandler.h"
#include "platform/Socket.h"
#include "support/Loopback.h"

namespace kestiv::test {

namespace {

// Header lengths of the NAT messages, written out independently of the framing code.
int natLength(u16 type) {
    // An unlisted type gives 0, which onBytes takes as foreign and closes the connection on.
    switch (type) {
    case 0x3001: case 0x3002: case 0x3003: case 0x3004: case 0x3012: case 0x3013: return 8;
    case 0x3010: case 0x3011: case 0x3014: case 0x3015: return 14;
    case 0x3005: case 0x3006: case 0x3019: return 16;
    case 0x3016: case 0x3017: case 0x3018: return 20;
    default: return 0;
    }
}

EndPoint remoteOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return EndPoint::fromSockAddr(a);
}

int listenOn(u32 address, u16 port, u16& bound) {
    int fd = createTcpSocket();
    const int on = 1;
    // SO_REUSEADDR lets a fixed probe port be bound again soon after an earlier test closed it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 32) != 0) {
        ADD_FAILURE() << "rendezvous double cannot listen on port " << port;
        close(fd);
        return -1;
    }
    // With port 0 this reports the port the system chose.
    bound = localPort(fd);
    return fd;
}

}  // namespace

u16 RendezvousService::Message::type() const {
    // Fewer than two bytes gives type 0, which matches no handled type.
    return bytes.size() >= 2 ? getBe16(reinterpret_cast<const u8*>(bytes.data())) : 0;
}

EndPoint RendezvousService::Message::endPointAt(int offset) const {
    // An endpoint takes 6 bytes, so offset 8 needs at least 14; a shorter message gives an empty
    // EndPoint.
    if (bytes.size() < size_t(offset + 6)) return EndPoint();
    return EndPoint::fromWire(reinterpret_cast<const u8*>(bytes.data()) + offset);
}

EndPoint loopbackEndPoint(u16 port) { return EndPoint::make(0x7F000001, port); }

// The low 16 bits of the pid keep processes apart: group 5 with pid 0x12345 gives 127.5.35.69.
u32 processLoopbackAddress(u8 group) { return 0x7F000000u | (u32(group) << 16) | (u32(getpid()) & 0xFFFF); }

class RendezvousService::Conn : public Event_Handler {
public:
    // The remote end is read once at accept time, so it still names the session after the peer
    // closes.
    Conn(RendezvousService& owner, Kind kind, int fd) : owner_(owner), kind(kind), fd(fd), remote(remoteOf(fd)) {
        owner_.reactor_.register_handler(fd, this, Reactor::ReadMask);
    }
    ~Conn() override { shut(); }
    void shut() {
        // A second call does nothing; fd -1 marks the connection closed, and sessionNamed and the
        // counters skip it.
        if (fd < 0) return;
        owner_.reactor_.remove_handler(fd, Reactor::AllMasks);
        close(fd);
        fd = -1;
    }
    void handle_input(int) override {
        char chunk[4096];
        const long n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            // A full or interrupted read keeps the connection; a close or any other error shuts
            // it.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            return shut();
        }
        in.append(chunk, size_t(n));
        // onBytes may shut this Conn; the object itself stays in conns_ until the service is
        // destroyed.
        owner_.onBytes(*this);
    }
    void handle_output(int) override {}
    void handle_exception(int) override {}
    void handle_timeout(const TimeValue&, int) override {}
    void handle_notify() override {}

    RendezvousService& owner_;
    const Kind kind;
    int fd;
    EndPoint remote;
    std::string in;
    bool registered = false;
};

class RendezvousService::Acceptor : public Event_Handler {
public:
    Acceptor(RendezvousService& owner, Kind kind, int fd) : owner_(owner), kind_(kind), fd_(fd) {
        owner_.reactor_.register_handler(fd_, this, Reactor::ReadMask);
    }
    ~Acceptor() override {
        owner_.reactor_.remove_handler(fd_, Reactor::AllMasks);
        close(fd_);
    }
    void handle_input(int) override {
        const int fd = acceptSocket(fd_, nullptr);
        // A failed accept is ignored.
        if (fd >= 0) owner_.accepted(kind_, fd);
    }
    void handle_output(int) override {}
    void handle_exception(int) override {}
    void handle_timeout(const TimeValue&, int) override {}
    void handle_notify() override {}

private:
    RendezvousService& owner_;
    Kind kind_;
    int fd_;
};

RendezvousService::RendezvousService(Reactor& reactor, u32 address, bool probePorts)
    : reactor_(reactor), address_(address) {
    int fd = listenOn(address, 0, port_);
    if (fd >= 0) acceptors_.push_back(std::make_unique<Acceptor>(*this, SessionConn, fd));
    fd = listenOn(address, 0, reportPort_);
    if (fd >= 0) acceptors_.push_back(std::make_unique<Acceptor>(*this, ReportConn, fd));
    if (!probePorts) return;
    // The probe ports are fixed; one already in use fails only its own listen and records a test
    // failure.
    for (u16 p = 12007; p <= 12012; ++p) {
        u16 bound = 0;
        fd = listenOn(address, p, bound);
        if (fd >= 0) acceptors_.push_back(std::make_unique<Acceptor>(*this, ProbeConn, fd));
    }
}

RendezvousService::~RendezvousService() {
    // Connections go before acceptors, each removing its own reactor registration while the
    // service is still whole.
    conns_.clear();
    acceptors_.clear();
}

sockaddr_in RendezvousService::address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(address_);
    return a;
}

EndPoint RendezvousService::reportTarget() const { return EndPoint::make(address_, reportPort_); }

void RendezvousService::accepted(Kind kind, int fd) {
    // Probe connections are counted at accept time, before any bytes arrive.
    if (kind == ProbeConn) ++probeConnections_;
    // With refuseSessions the socket is closed at once, so the client sees the connection end with
    // no reply.
    if (kind == SessionConn && refuseSessions) {
        close(fd);
        return;
    }
    conns_.push_back(std::make_unique<Conn>(*this, kind, fd));
}

void RendezvousService::onBytes(Conn& conn) {
    // Stops once the connection is shut or fewer bytes wait than a whole message needs; the rest
    // stays in conn.in for the next read. Ten bytes starting with 0x3002 yield one 8-byte message,
    // and the last two wait.
    while (conn.fd >= 0 && conn.in.size() >= 2) {
        const u16 type = getBe16(reinterpret_cast<const u8*>(conn.in.data()));
        const int length = natLength(type);
        if (length == 0) return conn.shut();  // not ours: anything else ends the connection
        if (conn.in.size() < size_t(length)) return;
        const std::string bytes = conn.in.substr(0, size_t(length));
        conn.in.erase(0, size_t(length));
        // onMessage may shut the connection, which the loop's fd check catches.
        onMessage(conn, bytes);
    }
}

void RendezvousService::onMessage(Conn& conn, const std::string& bytes) {
    // Every message is logged before any answer, whether automatic is set or not.
    Message m{conn.remote, bytes};
    switch (conn.kind) {
    case SessionConn:
        received_.push_back(m);
        return onSessionMessage(conn, bytes);
    case ReportConn:
        reports_.push_back(m);
        return onReport(conn, bytes);
    case ProbeConn:
        probes_.push_back(m);
        // The answer 0x3003 echoes the address the probe came from.
        if (answerProbes) sendAll(conn.fd, addressMessage(0x3003, conn.remote));
        return;
    }
}

void RendezvousService::onSessionMessage(Conn& conn, const std::string& bytes) {
    const Message m{conn.remote, bytes};
    // Registration is noted even with automatic off, so sessions() still lists the sender.
    if (m.type() == 0x3002) conn.registered = true;
    if (!automatic) return;
    switch (m.type()) {
    case 0x3002:
        if (answerRegister) sendAll(conn.fd, addressMessage(0x3003, conn.remote));
        return;
    case 0x3010:
    case 0x3011: {
        // 0x3010 and 0x3011 name their target at offset 8. An open target gets the bytes
        // unchanged; otherwise the sender gets 0x3013 naming the target.
        Conn* to = sessionNamed(m.endPointAt(8));
        if (to) sendAll(to->fd, bytes);
        else sendAll(conn.fd, endPoints(0x3013, {m.endPointAt(8)}));
        return;
    }
    case 0x3014:
        // 0x3014 names a session at offset 2, which is then told the sender's endpoint in a
        // 0x3013.
        if (Conn* other = sessionNamed(m.endPointAt(2))) sendAll(other->fd, endPoints(0x3013, {conn.remote}));
        return;
    case 0x3015: {
        const EndPoint peer = m.endPointAt(8);
        // Each side records whom it accepts, and only the second of a matching pair goes on. If A
        // accepts B first, the lookup for B fails; when B then accepts A, both entries are removed
        // and each side gets 0x3016 with the other's endpoint, an empty one and the report
        // address.
        accepts_[conn.remote] = peer;
        auto back = accepts_.find(peer);
        if (back == accepts_.end() || !(back->second == conn.remote)) return;
        accepts_.erase(back);
        accepts_.erase(conn.remote);
        Conn* other = sessionNamed(peer);
        // The peer has gone: the entries are already erased, so nothing is sent.
        if (!other) return;
        sendAll(conn.fd, endPoints(0x3016, {peer, EndPoint(), reportTarget()}));
        sendAll(other->fd, endPoints(0x3016, {conn.remote, EndPoint(), reportTarget()}));
        return;
    }
    default:
        return;
    }
}

void RendezvousService::onReport(Conn& conn, const std::string& bytes) {
    const Message m{conn.remote, bytes};
    if (!automatic || m.type() != 0x3017) return;
    // Endpoints sit at offsets 2, 8 and 14; the named session gets them as 0x3018 with the
    // reporting connection's own remote end added.
    const EndPoint peer = m.endPointAt(2), reporter = m.endPointAt(8), local = m.endPointAt(14);
    if (Conn* to = sessionNamed(peer)) sendAll(to->fd, endPoints(0x3018, {reporter, local, conn.remote}));
}

RendezvousService::Conn* RendezvousService::sessionNamed(const EndPoint& e) {
    // Only open session connections match, and the first match wins.
    for (auto& c : conns_)
        if (c->kind == SessionConn && c->fd >= 0 && c->remote == e) return c.get();
    return nullptr;
}

std::vector<EndPoint> RendezvousService::sessions() const {
    std::vector<EndPoint> out;
    for (auto& c : conns_)
        if (c->kind == SessionConn && c->fd >= 0 && c->registered) out.push_back(c->remote);
    return out;
}

size_t RendezvousService::connectedSessions() const {
    size_t n = 0;
    for (auto& c : conns_) n += c->kind == SessionConn && c->fd >= 0;
    return n;
}

std::vector<RendezvousService::Message> RendezvousService::receivedOfType(u16 type) const {
    std::vector<Message> out;
    for (const Message& m : received_)
        if (m.type() == type) out.push_back(m);
    return out;
}

bool RendezvousService::send(const EndPoint& session, const std::string& bytes) {
    Conn* c = sessionNamed(session);
    // False when no open session has that endpoint or the send fails.
    return c && sendAll(c->fd, bytes);
}

void RendezvousService::dropSession(const EndPoint& session) {
    if (Conn* c = sessionNamed(session)) c->shut();
}

void RendezvousService::dropAllSessions() {
    // Closed but kept in conns_; report and probe connections stay open.
    for (auto& c : conns_)
        if (c->kind == SessionConn) c->shut();
}

std::string RendezvousService::addressMessage(u16 type, const EndPoint& e) {
    std::string s(8, '\0');
    u8* p = reinterpret_cast<u8*>(s.data());
    putBe16(p, type);
    putBe32(p + 2, e.ip());
    putBe16(p + 6, e.port());
    return s;
}

std::string RendezvousService::endPoints(u16 type, std::initializer_list<EndPoint> list) {
    // Two type bytes plus 6 per endpoint: three endpoints give 20 bytes, the length natLength
    // lists for 0x3016 to 0x3018, and one gives the 8 of 0x3013.
    std::string s(2 + 6 * list.size(), '\0');
    u8* p = reinterpret_cast<u8*>(s.data());
    putBe16(p, type);
    p += 2;
    for (const EndPoint& e : list) {
        e.toWire(p);
        p += 6;
    }
    return s;
}

}  // namespace kestiv::test
