// NattProbeCaller: six probe connections from one shared port to the rendezvous service's probe ports.
#pragma once

#include <netinet/in.h>

#include <map>
#include <memory>
#include <vector>

#include "core/Connector.h"
#include "core/NodeId.h"
#include "core/PacketStream.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Timer.h"
#include "net/natt/NattMutex.h"
#include "net/natt/SocketPool.h"

namespace kestiv {

// During one turn of the NAT turn queue, connects to the service's address on ports 12007-12009
// and, half a second later, 12010-12012, and sends 0x3019 (the node and the connection's local
// address) on each. A connection ends at the service's first packet or close. Nothing is
// reported or retried. Held through Ptr; destroying it gives its turn back and closes everything.
class NattProbeCaller : public PtrInterface<NattProbeCaller> {
public:
    // Asks for a turn (waiting at most 2 s); with a free queue the first step runs at once.
    NattProbeCaller(const NodeId& own, Reactor* reactor, const sockaddr_in& local, const sockaddr_in& server,
                    Ptr<NattMutex> mutex);
    ~NattProbeCaller() override;
    NattProbeCaller(const NattProbeCaller&) = delete;
    NattProbeCaller& operator=(const NattProbeCaller&) = delete;

    size_t openStreams() const { return streams_.size(); }
    int ticket() const { return ticket_; }

private:
    void onTurnGranted(NattMutex* mutex, int ticket);
    void onSecondStep(Timer* timer);
    void probePorts(u16 first);
    void onConnected(Ptr<Connector> connector, const sockaddr_in& target, int fd);
    void onProbePacket(std::shared_ptr<PacketStream> stream, int fd, Ptr<Buffer> header, Ptr<Buffer> payload);
    void onProbeClosed(std::shared_ptr<PacketStream> stream, int fd);
    void drop(const std::shared_ptr<PacketStream>& stream);

    Reactor* reactor_;
    sockaddr_in server_;
    NodeId own_;
    Ptr<NattMutex> mutex_;
    Ptr<Timer> secondStep_;
    Ptr<SocketPool> pool_;
    std::map<PacketStream*, std::shared_ptr<PacketStream>> streams_;
    std::vector<Ptr<Connector>> connectors_;  // every connect started, kept to the end
    int ticket_ = 0;
};

}  // namespace kestiv
