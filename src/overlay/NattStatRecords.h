// NattStatRecords: the statistics and settings side of the NAT traversal code's hooks.
#pragma once

#include "net/natt/NattHooks.h"

namespace kestiv {

// Builds each NAT statistics record (types 47 to 77) and sends it through the StatReporter, only
// while the runtime settings switch the rendezvous and NAT family on; reads the root's request
// pacing from the runtime settings. The engine installs it once, before it connects to a root.
class NattStatRecords : public NattHooks {
public:
    // Installs the process-wide instance as the NAT code's hooks.
    static void install();

    u32 requestPacingSeconds() const override;
    void endPoint(u8 type, u16 code, const EndPoint& peer) override;
    void traversalStarted(u8 type, u16 code, const EndPoint& peer, u8 direction) override;
    void requestQueued(u16 code, u16 queueLength, const EndPoint& control, const EndPoint& data) override;
    void peerConnected(u16 code, const EndPoint& control, const sockaddr_in& controlRemote, const EndPoint& data,
                       const sockaddr_in& dataRemote) override;
    void requestPair(u8 type, u16 code, const EndPoint& control, const EndPoint& data) override;
    void answerTimeout(u16 code) override;
    void stream(u8 type, u16 code, const EndPoint& peer, const sockaddr_in& remote, const EndPoint& control,
                const EndPoint& data) override;
    void connectionReady(u8 type, u16 code, const sockaddr_in& remote) override;
};

}  // namespace kestiv
