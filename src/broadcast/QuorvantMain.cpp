// quorvant: the live broadcasting client a local controller starts with its command port.
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "broadcast/CommandArguments.h"
#include "broadcast/LbControl.h"
#include "broadcast/Quorvant.h"
#include "core/Exception.h"
#include "core/Ptr.h"
#include "core/SelectReactor.h"
#include "platform/Socket.h"

using namespace kestiv;

namespace {

constexpr u64 LoopLimitMicros = 20000;

// Runs the program until its command connection ends; returns the exit status.
int runBroadcastClient(u16 controlPort) {
    if (!initSocketLayer())
        throw Exception("Failed to initialize socket layer, cannot continue kestiv live broadcasting client.",
                        __FILE__, __LINE__);
    Reactor* reactor = SelectReactor::instance();
    sockaddr_in controller{};
    controller.sin_family = AF_INET;
    controller.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    controller.sin_port = htons(controlPort);

    Ptr<Quorvant> supervisor = new Quorvant(reactor);
    Ptr<LbControl> control = new LbControl(reactor, controller, supervisor.get());
    control->connect();
    supervisor->start();
    while (supervisor->running() && !control->finished()) {
        reactor->work_pending(TimeValue(LoopLimitMicros));
        reactor->perform_work();
    }
    const int status = control->finished() ? control->exitStatus() : 0;
    reactor->interrupt();
    control.reset();
    supervisor.reset();
    SelectReactor::destroyInstance();
    cleanupSocketLayer();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A controller or server that goes away must end a connection, never the process.
    ignoreBrokenPipeSignal();
    std::string commandLine;
    for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    u16 port = 0;
    if (!parseControlPort(commandLine, port)) {
        std::fputs("Usage: quorvant [localControlPort]\n", stdout);
        return 1;
    }
    try {
        return runBroadcastClient(port);
    } catch (...) {
        cleanupSocketLayer();
        return -1;
    }
}
