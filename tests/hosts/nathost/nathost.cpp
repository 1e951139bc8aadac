// nathost: a small host program over IP_ClientNetwork for whole-system NAT traversal runs.
//
//   nathost ROOT NATPORT        ROOT is "a.b.c.d:cPort,dPort"; NATPORT the root's rendezvous port
//
// Commands on standard input, one a line:
//   connect ID        link to the peer ID ("a.b.c.d:cPort,dPort") through NAT traversal
//   send ID TEXT      send TEXT to a linked peer as the payload of a media frame (data link)
//   quit              leave
// Output, one line per event, flushed at once:
//   root STATE        1 linked to the root, 2 root link failed or lost
//   id ID             the node's public identity, once the root link is up
//   linked ID MS      a peer linked; MS: milliseconds since its connect command (-1: none)
//   closed ID | dropped ID
//   packet TYPE ID TEXT   a packet from a peer (type in hex, the payload as text)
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

using namespace kestiv;

namespace {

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
            asked[id] = TimeValue::now();
            net->connectPeer(id);
        } else if (verb == "send" && parseNodeId(id, idText)) {
            std::string text;
            std::getline(words >> std::ws, text);
            Ptr<Buffer> payload(new Buffer(u32(text.size()), text.data()));
            sendMpegFrame(id, 1, 0, 0, 0, 0, payload, *net);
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
        switch (p->type) {
        case msg::EventPeerLinked: {
            auto it = asked.find(peer);
            const long ms = it == asked.end() ? -1 : long((TimeValue::now() - it->second).milliseconds());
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
            std::printf("packet %04x %s %s\n", p->type, p->sender.toString().c_str(), text.c_str());
        }
        }
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    NodeId root;
    if (argc != 3 || !parseNodeId(root, argv[1])) {
        std::fprintf(stderr, "usage: nathost a.b.c.d:cPort,dPort natPort\n");
        return 2;
    }
    Host host;
    SelectReactor* reactor = SelectReactor::instance();
    if (host.net->connectRoot(makeCallback<&Host::onState>(&host), root, std::atoi(argv[2])) != 0) {
        std::printf("root 2\n");
        return 1;
    }
    while (host.running) {
        if (reactor->work_pending(TimeValue::fromMilliseconds(20))) reactor->perform_work();
        while (host.net->hasEvent()) host.event(host.net->nextEvent());
        host.readInput();
    }
    host.net->disconnectRoot();
    return 0;
}
