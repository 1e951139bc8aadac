// nathost: a small host program over IP_ClientNetwork for whole-system NAT traversal runs.
//
//   nathost ROOT NATPORT        ROOT is "a.b.c.d:cPort,dPort"; NATPORT the root's rendezvous port
//
// Commands on standard input, one a line:
//   connect ID        link to the peer ID ("a.b.c.d:cPort,dPort") through NAT traversal
//   send ID TEXT      send TEXT to a linked peer as the payload of a media frame (data link)
//   drop ID           close the link to a peer
//   quit              leave
// Output, one line per event, flushed at once:
//   root STATE        1 linked to the root, 2 root link failed or lost
//   id ID             the node's public identity, once the root link is up
//   linked ID MS      a peer linked; MS: milliseconds since the connect command that asked for it
//                     (-1: the peer asked)
//   closed ID | dropped ID
//   packet TYPE ID TEXT   a packet from a peer (type in hex, the payload as text)
// and how each traversal went (LINK: control or data; SIDE: request, our own, or answer, one a
// peer started; EP: a.b.c.d:port):
//   traversal LINK EP requested|reverse    we start one: forward, or asking the peer to start it
//   stream LINK SIDE EP VIA CANDIDATE REMOTE   the stream that won the side: VIA connect (ours)
//                         or accept (our listener took the peer's); CANDIDATE: which of the
//                         peer's candidates REMOTE is (p, p+1, p+2, B or other; early when the
//                         peer's connect came before its candidates)
//   failed|refused LINK SIDE EP            the side ended without a stream
//   answer-timeout                         a peer's traversal ran out of time here
//   request-failed ID MS | request-timeout ID MS   our request for ID ended without a link
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "core/MessageTypes.h"
#include "core/SelectReactor.h"
#include "net/IP_ClientNetwork.h"
#include "net/Messages.h"
#include "net/NodeIdText.h"
#include "net/natt/NattHooks.h"

using namespace kestiv;

namespace {

std::string text(const EndPoint& e) { return ipToString(e.ip()) + ":" + std::to_string(e.port()); }

long msSince(TimeValue start) { return long((TimeValue::steadyNow() - start).milliseconds()); }

struct Host;

// Turns the NAT code's statistics events into output lines.
struct Traces : NattHooks {
    explicit Traces(Host& h) : host(h) {}

    void traversalStarted(u8 type, u16, const EndPoint& peer, u8 direction) override {
        std::printf("traversal %s %s %s\n", type == nattstat::ControlTraversalStarted ? "control" : "data",
                    text(peer).c_str(), direction ? "requested" : "reverse");
        std::fflush(stdout);
    }
    void connectionReady(u8 type, u16, const sockaddr_in& remote) override {
        via[EndPoint::fromSockAddr(remote)] = type == nattstat::CandidateConnectionReady ? "connect" : "accept";
    }
    void stream(u8 type, u16, const EndPoint& peer, const sockaddr_in& remote, const EndPoint&,
                const EndPoint&) override;
    void endPoint(u8 type, u16, const EndPoint& peer) override {
        using namespace nattstat;
        if (type < ControlRefusedAnswer || type == AnswerTimeout || type == RequestTimeout || type > DataFailedRequest)
            return;
        const bool refused = type <= DataRefusedRequest;
        const bool control = type == ControlRefusedAnswer || type == ControlRefusedRequest ||
                             type == ControlFailedAnswer || type == ControlFailedRequest;
        const bool answer = type == ControlRefusedAnswer || type == DataRefusedAnswer || type == ControlFailedAnswer ||
                            type == DataFailedAnswer;
        std::printf("%s %s %s %s\n", refused ? "refused" : "failed", control ? "control" : "data",
                    answer ? "answer" : "request", text(peer).c_str());
        std::fflush(stdout);
    }
    void answerTimeout(u16) override {
        std::printf("answer-timeout\n");
        std::fflush(stdout);
    }
    void requestPair(u8 type, u16, const EndPoint& control, const EndPoint& data) override;

    Host& host;
    std::map<EndPoint, const char*> via;  // how each candidate connection came up, by remote
};

struct Host {
    std::shared_ptr<IP_ClientNetwork> net = std::make_shared<IP_ClientNetwork>(NodeId(), 0, 0);
    std::map<NodeId, TimeValue> asked;
    std::string input;
    bool running = true;

    void onState(int state) {
        std::printf("root %d\n", state);
        if (state == 1) std::printf("id %s\n", net->myId().toString().c_str());
        std::fflush(stdout);
    }

    void command(const std::string& line) {
        std::istringstream words(line);
        std::string verb, idText;
        words >> verb >> idText;
        NodeId id;
        if (verb == "quit") {
            running = false;
        } else if (verb == "connect" && parseNodeId(id, idText)) {
            asked[id] = TimeValue::steadyNow();
            net->connectPeer(id);
        } else if (verb == "send" && parseNodeId(id, idText)) {
            std::string text;
            std::getline(words >> std::ws, text);
            Ptr<Buffer> payload(new Buffer(u32(text.size()), text.data()));
            sendMpegFrame(id, 1, 0, 0, 0, 0, payload, *net);
        } else if (verb == "drop" && parseNodeId(id, idText)) {
            net->dropPeer(id);
        } else {
            std::printf("error %s\n", line.c_str());
            std::fflush(stdout);
        }
    }

    void readInput() {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        char chunk[1024];
        const long n = read(0, chunk, sizeof chunk);
        if (n <= 0) {
            running = false;
            return;
        }
        input.append(chunk, size_t(n));
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (!line.empty()) command(line);
        }
    }

    void event(const Ptr<Packet>& p) {
        const NodeId peer = msg::nodeIdAt(*p, 2);
        switch (p->type()) {
        case msg::EventPeerLinked: {
            auto it = asked.find(peer);
            const long ms = it == asked.end() ? -1 : msSince(it->second);
            if (it != asked.end()) asked.erase(it);
            std::printf("linked %s %ld\n", peer.toString().c_str(), ms);
            break;
        }
        case msg::EventPeerClosed:
            std::printf("closed %s\n", peer.toString().c_str());
            break;
        case msg::EventPeerDropped:
            std::printf("dropped %s\n", peer.toString().c_str());
            break;
        default: {
            Ptr<Buffer> payload = p->payload();
            const std::string text = payload ? std::string(payload->data(), payload->size()) : std::string();
            std::printf("packet %04x %s %s\n", p->type(), p->sender().toString().c_str(), text.c_str());
        }
        }
        std::fflush(stdout);
    }
};

const char* candidateName(const NattTraversalEngine& engine, bool answer, const EndPoint& remote) {
    const RendezvousProxy& proxy = *engine.proxy();
    // The peer's connect may reach our listener before the service has told us its candidates.
    if ((answer ? proxy.answerState() : proxy.requestState()) != RendezvousProxy::Connected) return "early";
    const EndPoint& a = engine.candidateA(answer);
    if (remote.ip() == a.ip()) {
        const u16 step = u16(remote.port() - a.port());
        if (step == 0) return "p";
        if (step == 1) return "p+1";
        if (step == 2) return "p+2";
    }
    return remote == engine.candidateB(answer) ? "B" : "other";
}

void Traces::stream(u8 type, u16, const EndPoint& peer, const sockaddr_in& remote, const EndPoint&, const EndPoint&) {
    using namespace nattstat;
    const bool control = type == ControlStreamAnswer || type == ControlStreamRequest;
    const bool answer = type == ControlStreamAnswer || type == DataStreamAnswer;
    const Ptr<Natt3Client>& natt = host.net->nattClient();
    if (!natt) return;
    const EndPoint from = EndPoint::fromSockAddr(remote);
    const auto how = via.find(from);
    std::printf("stream %s %s %s %s %s %s\n", control ? "control" : "data", answer ? "answer" : "request",
                text(peer).c_str(), how == via.end() ? "unknown" : how->second,
                candidateName(control ? *natt->controlEngine() : *natt->dataEngine(), answer, from),
                text(from).c_str());
    std::fflush(stdout);
}

void Traces::requestPair(u8 type, u16, const EndPoint& control, const EndPoint& data) {
    if (control.isZero()) return;
    const NodeId id(control.ip(), control.port(), data.port());
    const auto it = host.asked.find(id);
    std::printf("%s %s %ld\n", type == nattstat::RequestTimeout ? "request-timeout" : "request-failed",
                id.toString().c_str(), it == host.asked.end() ? -1L : msSince(it->second));
    std::fflush(stdout);
    if (it != host.asked.end()) host.asked.erase(it);
}

}  // namespace

int main(int argc, char** argv) {
    NodeId root;
    if (argc != 3 || !parseNodeId(root, argv[1])) {
        std::fprintf(stderr, "usage: nathost a.b.c.d:cPort,dPort natPort\n");
        return 2;
    }
    Host host;
    Traces traces(host);
    SelectReactor* reactor = SelectReactor::instance();
    if (host.net->connectRoot(makeCallback<&Host::onState>(&host), root, std::atoi(argv[2])) != 0) {
        std::printf("root 2\n");
        return 1;
    }
    NattHooks::install(&traces);
    while (host.running) {
        if (reactor->work_pending(TimeValue::fromMilliseconds(20))) reactor->perform_work();
        while (host.net->hasEvent()) host.event(host.net->nextEvent());
        host.readInput();
    }
    host.net->disconnectRoot();
    NattHooks::install(nullptr);
    return 0;
}
