// NattHooks: what the NAT traversal code needs from the layers above it (settings, statistics).
#pragma once

#include <netinet/in.h>

#include "core/EndPoint.h"
#include "core/Types.h"

namespace kestiv {

// The NAT code reports its statistics events and reads the root's request pacing through the
// installed hooks; the statistics layer above installs an implementation that builds and sends
// the records (only while their switch is on). Without one, nothing is reported and the pacing
// setting reads 0 (the built-in default applies). Worker thread only.
class NattHooks {
public:
    virtual ~NattHooks() = default;

    // The root's NAT request pacing in seconds; 0 when it sets none.
    virtual u32 requestPacingSeconds() const { return 0; }

    // Records with one endpoint (47, 53-60, 63-66).
    virtual void endPoint(u8 type, u16 code, const EndPoint& peer) { (void)type, (void)code, (void)peer; }
    // 49, 50: a traversal started, with its direction (1 forward, 0 reverse).
    virtual void traversalStarted(u8 type, u16 code, const EndPoint& peer, u8 direction) {
        (void)type, (void)code, (void)peer, (void)direction;
    }
    // 48: a request queued; the queue length after it.
    virtual void requestQueued(u16 code, u16 queueLength, const EndPoint& control, const EndPoint& data) {
        (void)code, (void)queueLength, (void)control, (void)data;
    }
    // 51: a pair of streams delivered.
    virtual void peerConnected(u16 code, const EndPoint& control, const sockaddr_in& controlRemote,
                               const EndPoint& data, const sockaddr_in& dataRemote) {
        (void)code, (void)control, (void)controlRemote, (void)data, (void)dataRemote;
    }
    // 52, 62: a request failed or timed out.
    virtual void requestPair(u8 type, u16 code, const EndPoint& control, const EndPoint& data) {
        (void)type, (void)code, (void)control, (void)data;
    }
    // 61.
    virtual void answerTimeout(u16 code) { (void)code; }
    // 67-70: a stream arrived for `peer` from `remote`; the side's pair as it stands.
    virtual void stream(u8 type, u16 code, const EndPoint& peer, const sockaddr_in& remote,
                        const EndPoint& control, const EndPoint& data) {
        (void)type, (void)code, (void)peer, (void)remote, (void)control, (void)data;
    }
    // 76, 77: a candidate connection came up with `remote`.
    virtual void connectionReady(u8 type, u16 code, const sockaddr_in& remote) {
        (void)type, (void)code, (void)remote;
    }

    // The installed hooks (a do-nothing set when none is installed).
    static NattHooks& current();
    // Installs `hooks` (not owned; null puts the do-nothing set back).
    static void install(NattHooks* hooks);
};

// Record type numbers the NAT code reports.
namespace nattstat {
inline constexpr u8 RendezvousRegistered = 47, RequestQueued = 48, DataTraversalStarted = 49,
                    ControlTraversalStarted = 50, PeerConnected = 51, RequestFailed = 52,
                    ControlConnectingAnswer = 53, ControlConnectingRequest = 54, DataConnectingAnswer = 55,
                    DataConnectingRequest = 56, ControlRefusedAnswer = 57, ControlRefusedRequest = 58,
                    DataRefusedAnswer = 59, DataRefusedRequest = 60, AnswerTimeout = 61,
                    RequestTimeout = 62, ControlFailedAnswer = 63, ControlFailedRequest = 64,
                    DataFailedAnswer = 65, DataFailedRequest = 66, ControlStreamAnswer = 67,
                    ControlStreamRequest = 68, DataStreamAnswer = 69, DataStreamRequest = 70,
                    ProxyConnectionReady = 76, CandidateConnectionReady = 77;
}  // namespace nattstat

}  // namespace kestiv
