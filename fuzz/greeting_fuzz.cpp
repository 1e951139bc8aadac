// Feeds arbitrary bytes as the first packets of a candidate stream of a traversal engine, after
// a scripted rendezvous, and checks that a stream is handed over only for the exact greeting.
//
// Input layout: byte 0 bit 0 prefixes the input with the correct greeting; the rest is sent as
// it is, in one write.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Bytes.h"
#include "core/NodeId.h"
#include "core/SelectReactor.h"
#include "FuzzLoopback.h"
#include "net/natt/NattMutex.h"
#include "net/natt/NattTraversalEngine.h"

using namespace kestiv;

namespace {

using fuzz::drive;
using fuzz::listener;
using fuzz::reactor;

// Makes up to 500 accept attempts and aborts if none succeeds, so a connection that never arrives
// crashes the run instead of hanging it.
int acceptDriving(int fd) {
    for (int i = 0; i < 500; ++i) {
        int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) return c;
        drive(1);
    }
    std::abort();
}

// Builds a control message: a 2-byte big-endian type, then 6 wire bytes per endpoint; with three
// endpoints that is 2 + 18 = 20 bytes.
std::string message(u16 type, std::initializer_list<EndPoint> endPoints) {
    std::string s(2 + 6 * endPoints.size(), '\0');
    u8* p = reinterpret_cast<u8*>(s.data());
    putBe16(p, type);
    p += 2;
    for (const EndPoint& e : endPoints) {
        e.toWire(p);
        p += 6;
    }
    return s;
}

// The greeting is 8 bytes: type 0x3001, then the address as a 4-byte IP and a 2-byte port, all
// big-endian.
std::string hello(const EndPoint& e) {
    std::string s(8, '\0');
    u8* p = reinterpret_cast<u8*>(s.data());
    putBe16(p, 0x3001);
    putBe32(p + 2, e.ip());
    putBe16(p + 6, e.port());
    return s;
}

struct Owner {
    void registered(NattTraversalEngine*) { ++registrations; }
    // Clears both callbacks on each stream it receives, so the stream it was handed keeps no route
    // back into this owner.
    void stream(EndPoint, std::shared_ptr<PacketStream> s, bool) {
        ++streams;
        s->setPacketCallback({});
        s->setCloseCallback({});
    }
    void note(EndPoint, bool) {}
    int registrations = 0;
    int streams = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The listening sockets are created on the first run and kept for the whole process; the
    // engine is rebuilt on every run.
    static u16 servicePort = 0, candidatePort = 0, reportPort = 0;
    static int serviceFd = listener(servicePort), candidateFd = listener(candidatePort),
               reportFd = listener(reportPort);
    Owner owner;
    NattTraversalEngine::Callbacks callbacks{makeCallback<&Owner::registered>(&owner),
                                             makeCallback<&Owner::stream>(&owner), makeCallback<&Owner::note>(&owner),
                                             makeCallback<&Owner::note>(&owner), makeCallback<&Owner::note>(&owner)};
    Ptr<NattMutex> mutex(new NattMutex(&reactor()));
    Ptr<NattTraversalEngine> engine(new NattTraversalEngine(&reactor(), mutex, 0, 0, makeSockAddr(0x7F000001, 0),
                                                            makeSockAddr(0x7F000001, servicePort), callbacks));
    const int session = acceptDriving(serviceFd);
    const std::string registered = hello(EndPoint::make(0x7F000001, 4096));
    std::string answer = registered;
    // Changes the type's low byte, which turns the hello into a 0x3003 message with the same
    // address.
    answer[1] = 0x03;
    send(session, answer.data(), answer.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 200 && owner.registrations == 0; ++i) drive(1);

    const EndPoint peer = EndPoint::make(0x7F000001, 40000), candidate = EndPoint::make(0x7F000001, candidatePort);
    engine->requestTraversal(peer);
    // Both messages go out in a single send, so the engine has to split them by their type's
    // length.
    std::string steps = message(0x3016, {peer, EndPoint(), EndPoint::make(0x7F000001, reportPort)}) +
                        message(0x3018, {peer, candidate, candidate});
    send(session, steps.data(), steps.size(), MSG_NOSIGNAL);
    const int conn = acceptDriving(candidateFd);
    std::string bytes = (data[0] & 1) ? hello(peer) : std::string();
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
    send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    drive(20);
    // Zero streams always passes; one stream passes only after an exact greeting, and more than
    // one never passes.
    const bool exact = bytes.size() >= 8 && bytes.compare(0, 8, hello(peer)) == 0;
    if (owner.streams > 1 || (owner.streams == 1 && !exact)) std::abort();
    engine.reset();
    // Closes every connection queued on the report listener, so no backlog builds up across runs.
    for (int r; (r = accept4(reportFd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) close(r);
    close(conn);
    close(session);
    drive(2);
    return 0;
}
