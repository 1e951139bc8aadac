// Feeds NAT messages 0x3001-0x3019 built from the input into a registered rendezvous session,
// interleaved with the owner's requests and resets, and checks that the session survives or
// reconnects without a crash, a leak or a handler called after release.
//
// Input layout: records of one selector byte and the header bytes after the type. Selector
// bits 0-4 pick the type (0x3001 + n, or 0x3010 + n), bit 5 asks for a request of the owner,
// bit 6 aborts both sides first. Report targets are forced onto loopback.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/NodeId.h"
#include "core/PacketFraming.h"
#include "core/SelectReactor.h"
#include "FuzzLoopback.h"
#include "net/natt/NattMutex.h"
#include "net/natt/RendezvousProxy.h"

using namespace kestiv;

namespace {

struct Owner {
    void registered(RendezvousProxy*) { ++registrations; }
    void peer(EndPoint, bool) {}
    void done(EndPoint, EndPoint, EndPoint, bool) {}
    void accept(int fd, sockaddr_in) { close(fd); }
    int registrations = 0;
};

using fuzz::drive;
using fuzz::listener;
using fuzz::reactor;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static u16 port = 0;
    static int listenFd = listener(port);
    Owner owner;
    RendezvousProxy::Callbacks callbacks{makeCallback<&Owner::registered>(&owner), makeCallback<&Owner::peer>(&owner),
                                         makeCallback<&Owner::done>(&owner),       makeCallback<&Owner::peer>(&owner),
                                         makeCallback<&Owner::peer>(&owner),       makeCallback<&Owner::accept>(&owner),
                                         makeCallback<&Owner::accept>(&owner)};
    Ptr<NattMutex> mutex(new NattMutex(&reactor()));
    Ptr<RendezvousProxy> proxy(new RendezvousProxy(&reactor(), mutex, 0, 0, makeSockAddr(0x7F000001, 0),
                                                   makeSockAddr(0x7F000001, port), callbacks));
    int session = -1;
    for (int i = 0; i < 200 && session < 0; ++i) {
        drive(1);
        session = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (session < 0) std::abort();
    u8 registered[8] = {0x30, 0x03, 127, 0, 0, 1, 0x10, 0x00};
    send(session, registered, sizeof registered, MSG_NOSIGNAL);
    for (int i = 0; i < 200 && owner.registrations == 0; ++i) drive(1);

    size_t pos = 0;
    while (pos < size) {
        const u8 selector = data[pos++];
        const u8 n = selector & 0x1F;
        const u16 type = u16(n < 16 ? 0x3001 + n : 0x3010 + (n - 16));
        const int length = packetHeaderLength(type);
        if (selector & 0x40) proxy->abortAnswerSide(), proxy->abortRequestSide();
        if ((selector & 0x20) && proxy->requestState() == RendezvousProxy::Idle) {
            const EndPoint peer = EndPoint::make(0x7F000001, u16(pos));
            if (selector & 0x80) proxy->RequestTraversal(peer);
            else proxy->RequestReverseTraversal(peer);
        }
        if (length == 0) continue;
        std::string message(size_t(length), '\0');
        u8* m = reinterpret_cast<u8*>(message.data());
        putBe16(m, type);
        for (int i = 2; i < length && pos < size; ++i) m[i] = data[pos++];
        if (type == 0x3016) putBe32(m + 16, 0x7F000001);  // report targets stay on this machine
        send(session, message.data(), message.size(), MSG_NOSIGNAL);
        drive(3);
    }
    drive(5);
    proxy.reset();
    close(session);
    drive(2);
    return 0;
}
