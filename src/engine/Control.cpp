/*
 * Builds and drives the streaming engine: create parses the options and constructs Control, whose
 * constructor wires the network, the membership node, the exchange node, the stream writer and the
 * local HTTP server together through callbacks. run loops on the reactor, drains network events
 * into the exchange node and publishes counters into atomics for other threads. Connecting follows
 * HTTP events: a resolved channel starts the stream writer and the root connection, the root's
 * state callback joins the overlay, and unsubscribe, shutdown, a replaced player or a writer
 * failure tear the stream down through leaveRoot or endStream.
 */
#include "engine/Control.h"

#include <algorithm>
#include <climits>
#include <span>

#include "core/CommandLine.h"
#include "core/Exception.h"
#include "core/SelectReactor.h"
#include "core/Strings.h"
#include "net/IP_ClientNetwork.h"
#include "net/NodeIdText.h"
#include "overlay/DonetConfig.h"
#include "overlay/NodeList.h"
#include "overlay/NodeStat.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/ScampConfig.h"
#include "overlay/StatReporter.h"
#include "platform/Ipv4Address.h"
#include "platform/Socket.h"

namespace kestiv {

namespace {

// Set by create and used only in the usage text; empty when argv[0] is absent.
std::string programName;

const OptionSpec Options[] = {
    {"help", "", 0},
    {"logging", "", 1},
    {"logfile", "", 1},
    {"buffer", "4", 1},
    {"id", "0:18888,18888", 1},
    {"portRange", "20", 1},
    {"httpPort", "0", 1},
    {"psx", "", 1},
    {"psy", "", 1},
    {"drop", "0", 1},
    {"nullplayertestchanurl", "", 1},
};

constexpr int DefaultReceiveBuffer = 262144;
constexpr int DefaultSendBuffer = 8192;
// Cap on status() while connected: neighbours + 1 never goes above it.
constexpr int MaxStatus = 1001;
const TimeValue LoopLimit{20000};
const TimeValue TestPlayerConnectTimeout{1000000};
// Minimum gap between two traffic tallies in publish.
const TimeValue TallyPeriod{100000};

// A socket buffer size option: its value when it is all digits (and fits), else `fallback`.
int bufferSize(const std::string& text, int fallback) {
    u64 value = 0;
    // parseDecimal is capped at INT_MAX, so the cast to int cannot overflow; "65536" gives 65536,
    // while "64k" falls back.
    return parseDecimal(text, INT_MAX, value) ? int(value) : fallback;
}

// A port of a root address: digits up to the first non-digit, 1..65535.
bool rootPort(const std::string& text, u16& port) {
    // A negative end means every byte is a digit and the whole text is parsed; for "8080x" end is
    // 4 and "8080" is read.
    const int end = findFirstNonDigit(text);
    u64 value = 0;
    // Zero parses but is refused as a port.
    if (!parseDecimal(text.substr(0, end < 0 ? std::string::npos : size_t(end)), 65535, value) || value == 0)
        return false;
    port = u16(value);
    return true;
}

}  // namespace

// A throw here happens before any engine object exists, and the destructor does not run for it, so
// cleanupSocketLayer is never called for a layer that did not start.
EngineProcessObjects::EngineProcessObjects() {
    if (!initSocketLayer())
        throw Exception("Failed to initialize socket layer, cannot continue kestiv client.", __FILE__, __LINE__);
}

// processObjects is Control's first member, so this runs after every other member is gone and
// nothing still uses these singletons or the socket layer.
EngineProcessObjects::~EngineProcessObjects() {
    StatReporter::destroy();
    NodeStat::destroy();
    RuntimeSettings::destroy();
    SelectReactor::destroyInstance();
    cleanupSocketLayer();
}

// Throws the text as std::string instead of printing it; this function never returns.
void Control::usage(const std::string& message) {
    std::string text;
    if (!message.empty()) text += message + "\n";
    text += "\n";
    text += "Usage: " + programName + " [options] \n";
    text += "\n";
    text += "--help        This cruft.\n";
    text += "--buffer      >=0 Number of chunks to buffer before passing to player. [ 32 ] \n";
    text += "--logfile     File to send logging to. [ Defaults to stdout if no log file is provided. ]\n";
    text += "--id          [addr]:[cPort,dPort] id of kst client. [ default 0:0,0 ]\n";
    text += "--portRange   If myport != 0, attempt to use port in range [port,port+portRange)\n";
    text += "--httpPort    Localhost http port. [ default 0]\n";
    text += "--logging     A pipe-delimited list of components for whom to enable logging.\n";
    text += "              e.g.:\n";
    text += "              --logging 'CLIENT|HTTP|NETWORK|NATT' # enables logging for CLIENT, HTTP, NETWORK and NATT components.\n";
    text += "\n";
    text += "--drop (TESTING ARGUMENT)             Will drop bufer->id() % N instead of passing to player.\n";
    text += "--nullplayertestchanurl (TESTING ARGUMENT)   Test Channel URL that causes client to run a null player to test p2p part only.\n";
    text += "\n";
    text += "\n";
    throw text;
}

Ptr<Control> Control::create(int argc, char** argv, bool allowUnknown) {
    // argc may be 0 or argv[0] null; the name is then empty.
    programName = argc > 0 && argv[0] ? argv[0] : "";
    CommandLine options{std::span<const OptionSpec>(Options)};
    // With no arguments after the program name the parser is not run and consumed is 0.
    const int consumed = argc > 1 ? options.parse(argv + 1, argc - 1, allowUnknown) : 0;
    // Checked before the other options, so --help ends in the usage text even when later values
    // are bad.
    if (options.get("help") == "true") usage("");
    u64 buffer = 0;
    if (!parseDecimal(options.get("buffer"), INT_MAX, buffer)) usage("");
    // Unless allowUnknown, every argument after argv[0] must have been consumed: argc 5 needs
    // consumed 4.
    if (!allowUnknown && consumed != argc - 1) usage("");

    // Every option is read before anything is started, so a usage error leaves nothing behind.
    NodeId id;
    if (!parseNodeId(id, options.get("id"))) usage("ERROR parsing --id");
    const std::string portText = options.get("httpPort");
    u64 httpPort = 0;
    // An empty httpPort keeps 0, so the HTTP server lets the system choose its port.
    if (!portText.empty() && !parseDecimal(portText, 65535, httpPort)) usage("ERROR parsing --httpPort");
    // Bad or absent psx and psy values fall back to the defaults instead of failing.
    const int psx = bufferSize(options.get("psx"), DefaultReceiveBuffer);
    const int psy = bufferSize(options.get("psy"), DefaultSendBuffer);
    const std::string dropText = options.get("drop");
    u64 drop = 0;
    if (!dropText.empty() && !parseDecimal(dropText, INT_MAX, drop)) usage("ERROR parsing --drop");

    // An empty drop text becomes -1; buffer and drop are capped at INT_MAX and httpPort at 65535,
    // so the int and u16 casts keep their values.
    return new Control(id, int(buffer), u16(httpPort), dropText.empty() ? -1 : int(drop),
                       options.get("nullplayertestchanurl"), psx, psy);
}

// Members are built in declaration order: processObjects (socket layer) first, then the network,
// the membership node on it and the HTTP server, whose bound port is read back so an httpPort of 0
// reports the chosen port. mpegStreamer and donetNode are assigned in the body, after http_
// exists.
Control::Control(NodeId id, int buffer, u16 port, int drop, const std::string& nullPlayerPath, int psx, int psy)
    : Network_(IP_ClientNetwork::create(id, psx, psy)),
      scampNode(new ScampNode(Network_, ScampConfig())),
      http_(SelectReactor::instance(), port),
      httpPort_(http_.port()) {
    // Uses the network's own id, not the id option directly.
    NodeStat::instance()->setId(Network_->myId());
    mpegStreamer = new MpegStreamer(buffer, SelectReactor::instance(), drop);
    // The exchange node shares the stream writer as its buffer pool and forwards metadata to it
    // through addMetadata.
    donetNode = new DonetNode(scampNode, DonetConfig::defaults(), Ptr<BufferPool>(mpegStreamer),
                              makeCallback<&MpegStreamer::addMetadata>(mpegStreamer.get()));
    // Set before run starts the reactor, as Http requires of its owner.
    http_.setCallbacks(makeCallback<&Control::onChannelResolved>(this), makeCallback<&Control::onUnsubscribe>(this),
                       makeCallback<&Control::onShutdown>(this), makeCallback<&Control::onPlayerReplaced>(this));
    // A test player starts only with a test channel URL, and it connects to this engine's own HTTP
    // port.
    if (!nullPlayerPath.empty())
        nullPlayer = new NullVideoPlayer(SelectReactor::instance(), nullPlayerPath, httpPort_, TestPlayerConnectTimeout);
}

// Members go in reverse order of building: the test player, the HTTP server, the exchange node
// (which leaves the overlay and lets go of the stream writer), the membership node and the
// network; the process-wide objects last.
Control::~Control() = default;

void Control::run() {
    running = true;
    // Every run starts idle, whatever state an earlier run ended in.
    state_ = Idle;
    SelectReactor* reactor = SelectReactor::instance();
    while (running && !stopRequested) {
        reactor->work_pending(LoopLimit);
        // stop may arrive from another thread while the reactor waits, so the flags are checked
        // again before the work is done.
        if (!running || stopRequested) break;
        reactor->perform_work();
        while (running && Network_->hasEvent()) donetNode->pollNetwork();
        publish();
    }
    running = false;
    reactor->interrupt();
}

void Control::stop() {
    // Only sets flags; run sees them at its next check, including a stop that came before run.
    stopRequested = true;
    running = false;
}

void Control::unsubscribe() { mpegStreamer->unsubscribe(); }

int Control::status() const {
    // Connecting gives 0; Connected with 4 neighbours gives 5, and 1500 neighbours are capped at
    // 1001. Otherwise a stored lookup error such as -20 is returned, and -3 when none is stored.
    switch (state_) {
    case Connecting:
        return 0;
    case Connected:
        return std::min(publishedNeighbours + 1, MaxStatus);
    default:
        return publishedLookupError < 0 ? publishedLookupError.load() : -3;
    }
}

Control::Traffic Control::traffic() const {
    Traffic t;
    t.chunksFromRoot = chunksFromRoot;
    t.lateRequests = lateRequests;
    t.chunksFromPeers = chunksFromPeers;
    t.chunksToPeers = chunksToPeers;
    t.partners = publishedNeighbours;
    // The root, peer and late totals come from atomics kept by tallyTraffic; chunksWritten and
    // testPlayerBytes are read from their objects at call time.
    t.chunksWritten = mpegStreamer->chunksWritten();
    t.testPlayerBytes = nullPlayer ? nullPlayer->bytesReceived() : 0;
    return t;
}

void Control::publish() {
    // A member found in both views is counted once.
    publishedNeighbours = int(scampNode->inView().merge(scampNode->partialView()).size());
    publishedLookupError = http_.lastLookupError();
    publishedPctBuffered = int(donetNode->pctBuffered());
    // The traffic totals are for people watching: ten times a second is plenty.
    const TimeValue now = TimeValue::steadyNow();
    if (now < nextTally) return;
    // The next tally is timed from now, not from the missed due time, so a late pass causes no
    // burst of catch-up tallies.
    nextTally = now + TallyPeriod;
    tallyTraffic();
}

namespace {

// How much a statistics counter grew since `before` (which it updates); a counter smaller than
// last time started again from zero at a report.
u64 growth(u32 now, u32& before) {
    // before 10, now 25 adds 15; before 30, now 7 (the counter restarted at a report) adds 7.
    const u32 added = now >= before ? now - before : now;
    before = now;
    return added;
}

}  // namespace

void Control::tallyTraffic() {
    NodeStat* stat = NodeStat::instance();
    const NodeStat::PeerMap& peers = stat->peers();
    u64 fromRoot = 0, fromPeers = 0, toPeers = 0;
    for (const auto& [peer, counts] : peers) {
        // operator[] creates a zeroed Seen for a new peer, so its full counts are added the first
        // time it appears.
        Seen& last = seen[peer];
        const u64 received = growth(counts->receivedFrames, last.received);
        toPeers += growth(counts->sentFrames, last.sent);
        (peer == rootId_ ? fromRoot : fromPeers) += received;
    }
    // Every current peer is in seen after the loop, so a larger map means some peer has gone; only
    // then is it scanned and the departed peers removed.
    if (seen.size() > peers.size())
        std::erase_if(seen, [&](const auto& entry) { return !peers.count(entry.first); });
    chunksFromRoot += fromRoot;
    chunksFromPeers += fromPeers;
    chunksToPeers += toPeers;
    // The late-fetch counter restarts the same way, so only its growth is added.
    lateRequests += growth(stat->word(NodeStat::LateFetches), seenLateFetches);
}

int Control::connect(const std::string& spec) {
    // Asking again for the root already connected to changes nothing; any other spec leaves the
    // current root first, even one that then fails to parse.
    if (state_ == Connected && spec == rootSpec_) return 0;
    leaveRoot();
    lastError_.clear();
    // Stored before parsing, so a later call compares against it even when it was bad.
    rootSpec_ = spec;
    u16 natPort = 0;
    // A spec that does not parse leaves lastError_ empty.
    if (!parseRootSpec(spec, rootId_, natPort)) return -1;
    if (startRootConnection(rootId_, natPort) != 0) {
        lastError_ = "connectRoot() failed!";
        return -1;
    }
    return 0;
}

bool Control::parseRootSpec(const std::string& spec, NodeId& root, u16& natPort) {
    const size_t colon = spec.find(':');
    const size_t comma1 = colon == std::string::npos ? colon : spec.find(',', colon + 1);
    const size_t comma2 = comma1 == std::string::npos ? comma1 : spec.find(',', comma1 + 1);
    if (comma2 == std::string::npos) return false;
    u32 address = 0;
    u16 controlPort = 0, dataPort = 0, nat = 0;
    if (!parseIpv4Address(spec.substr(0, colon), address) ||
        !rootPort(spec.substr(colon + 1, comma1 - colon - 1), controlPort) ||
        !rootPort(spec.substr(comma1 + 1, comma2 - comma1 - 1), dataPort) || !rootPort(spec.substr(comma2 + 1), nat))
        return false;
    root = NodeId(address, controlPort, dataPort);
    natPort = nat;
    return true;
}

int Control::startRootConnection(const NodeId& root, int natPort) {
    // On success the outcome arrives later through onRootState; only Connecting is set here.
    const int result = Network_->connectRoot(makeCallback<&Control::onRootState>(this), root, natPort);
    if (result == 0) {
        rootId_ = root;
        state_ = Connecting;
        return 0;
    }
    lastError_ = "Network_->connectRoot(...) failed immediately";
    leaveRoot();
    return result;
}

void Control::leaveRoot() {
    // Idle means there is no root connection to close; only a Connected node has joined the
    // overlay and must leave it.
    if (state_ == Idle) return;
    if (state_ == Connected) donetNode->leave();
    Network_->disconnectRoot();
    state_ = Idle;
}

// Ends the current stream: the root is left, the player's connection released (the stream
// writer closes a socket it owns) and the writer stopped.
void Control::endStream() {
    // Unlike leaveRoot it disconnects even when Idle, and it also releases the player and stops
    // the writer.
    if (state_ == Connected) donetNode->leave();
    Network_->disconnectRoot();
    http_.releasePlayer();
    mpegStreamer->stop();
    state_ = Idle;
}

void Control::onRootState(int status) {
    // Status 2 is an error, with a message that depends on whether the connection had come up yet.
    if (status == 2) {
        lastError_ = state_ == Connecting ? "CTRL Error connecting to root." : "CTRL Error communicating with root.";
        return endStream();
    }
    // Any other status is taken as success and is valid only while Connecting.
    if (state_ != Connecting) throw Exception("bad state ", __FILE__, __LINE__);
    // Both nodes join through the root before buffering starts.
    scampNode->join(rootId_);
    donetNode->join(rootId_);
    state_ = Connected;
    lastError_.clear();
    mpegStreamer->startBuffering();
}

void Control::onChannelResolved(const std::string& spec, int playerFd, const std::string& channel) {
    // Already connected to the same root: only the channel changes.
    if (!(state_ == Connected && spec == rootSpec_)) {
        // The writer takes the player socket before connecting, and playerTaken stops Http from
        // closing it; if connect fails, releasePlayer only forgets the descriptor and the writer's
        // stop deals with the socket it owns.
        mpegStreamer->start(makeCallback<&Control::onStreamerStopped>(this), spec, playerFd);
        http_.playerTaken();
        if (connect(spec) != 0) {
            http_.releasePlayer();
            mpegStreamer->stop();
        }
    }
    // Set even when connecting failed.
    donetNode->setChannel(channel);
}

void Control::onUnsubscribe() {
    leaveRoot();
    http_.releasePlayer();
    mpegStreamer->stop();
}

void Control::onShutdown() {
    endStream();
    // Only running is cleared, so run returns after this pass while stopRequested stays unset.
    running = false;
}

void Control::onPlayerReplaced() {
    leaveRoot();
    mpegStreamer->stop();
    // Drops any lookup and request being read too; Http then adopts the new connection.
    http_.closeClient();
}

void Control::onStreamerStopped() {
    endStream();
    // endStream does not touch lastError_, so this message survives it.
    lastError_ = "Failed to send MPEG data to VLC";
}

}  // namespace kestiv
