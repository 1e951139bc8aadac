// nphost's URL fetches: NPN_GetURL and NPN_GetURLNotify start an HTTP/1.0 GET of their own; the
// body of a 2xx reply is handed to the plug-in as a stream (NPP_NewStream, then NPP_WriteReady /
// NPP_Write in pieces of the host's choosing, then NPP_DestroyStream), whenever the host is not busy
// with a command. Any other reply, or a failed connect, ends the fetch without a stream. A fetch
// asked for with notification ends with NPP_URLNotify and the end's reason in every case.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/npapi/NpFunctions.h"

namespace nphost {

class Fetcher {
public:
    // `piece`: the most bytes one NPP_Write gets; with `seed` not 0 each piece is 1..piece bytes,
    // drawn from a generator seeded with it.
    Fetcher(NPPluginFuncs& plugin, int piece, uint32_t seed);
    ~Fetcher();

    // Starts a fetch of `url` ("http://" IPv4 address or "localhost", optional port, path) for
    // `instance`, to be notified with `notifyData` when `notify`; false when the URL is not one the
    // host can fetch.
    bool start(NPP instance, const std::string& url, bool notify = false, void* notifyData = nullptr);
    // The plug-in ends `stream` (NPN_DestroyStream): tells it NPP_DestroyStream and drops the fetch.
    NPError destroy(NPP instance, NPStream* stream, NPReason reason);
    // Ends every fetch of `instance` as a browser does before destroying it.
    void endInstance(NPP instance);

    // Descriptors to poll and the poll time-out (-1: none needed) for the fetches' next steps.
    void pollSet(std::vector<pollfd>& fds, int& timeoutMs) const;
    // Moves every fetch as far as it can go without waiting.
    void step();
    int active() const { return int(fetches.size()); }

    // Counts for the tests.
    int streamsStarted = 0;
    int writeReadyZero = 0;   // NPP_WriteReady answers of 0
    long long delivered = 0;  // body bytes the plug-in took
    int endedByPlugin = 0;    // streams the plug-in ended with NPN_DestroyStream

private:
    struct Fetch;
    void advance(Fetch& f);
    bool readHeader(Fetch& f);
    bool deliver(Fetch& f);
    void finish(Fetch& f, NPReason reason);
    int nextPiece();

    NPPluginFuncs& plugin;
    int piece;
    uint32_t random;
    std::list<std::unique_ptr<Fetch>> fetches;
};

}  // namespace nphost
