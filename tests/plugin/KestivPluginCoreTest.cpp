#include "plugin/KestivPluginCore.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "plugin/BrowserFuncs.h"
#include "plugin/LibKestivRootNPObject.h"
#include "plugin/PluginInstanceTable.h"
#include "support/FallbackRecords.h"
#include "support/Loopback.h"

namespace {

using kestiv::test::Fd;

// A browser table with counted memory that can be told to refuse the n-th allocation. It takes
// every fetch the plug-in asks for and remembers how (the notifyData of a notified one) and which
// streams the plug-in ended; `answerInside` lets it answer a notified fetch from inside the call.
struct Browser {
    static inline std::set<void*> blocks;
    static inline int allocationsLeft = -1;  // -1: no limit
    static inline std::vector<void*> notified;  // notifyData of each NPN_GetURLNotify
    static inline int plainFetches = 0;         // NPN_GetURL calls
    static inline std::vector<NPStream*> ended;  // streams passed to NPN_DestroyStream
    static inline std::function<void(void* notifyData)> answerInside;

    NPNetscapeFuncs funcs{};

    // Minor version 7 by default: no scripting, no notification, no NPN_DestroyStream.
    explicit Browser(uint16_t minorVersion = 7) {
        funcs.size = sizeof funcs;
        funcs.version = minorVersion;
        funcs.geturl = [](NPP, const char*, const char*) -> NPError {
            ++plainFetches;
            return NPERR_NO_ERROR;
        };
        funcs.geturlnotify = [](NPP, const char*, const char*, void* notifyData) -> NPError {
            notified.push_back(notifyData);
            if (answerInside) answerInside(notifyData);
            return NPERR_NO_ERROR;
        };
        funcs.destroystream = [](NPP, NPStream* stream, NPReason) -> NPError {
            ended.push_back(stream);
            return NPERR_NO_ERROR;
        };
        funcs.memalloc = [](uint32_t size) -> void* {
            if (allocationsLeft == 0) return nullptr;
            if (allocationsLeft > 0) --allocationsLeft;
            void* p = std::malloc(size);
            blocks.insert(p);
            return p;
        };
        funcs.memfree = [](void* p) {
            ASSERT_EQ(blocks.erase(p), 1u);
            std::free(p);
        };
        keepBrowserFuncs(&funcs);
    }
    ~Browser() {
        keepBrowserFuncs(nullptr);
        allocationsLeft = -1;
        notified.clear();
        plainFetches = 0;
        ended.clear();
        answerInside = nullptr;
    }
};

const std::string Reply = kestiv::HttpFallbackReader::ReplyHeader;

const auto bytes = kestiv::test::patternBytes;
const auto frame = kestiv::test::fallbackFrame;

// A player on the relay's loopback URL, with a small receive buffer so that it holds little of
// what it does not read.
Fd connectPlayer(const std::string& relayUrl) {
    Fd fd(kestiv::createTcpSocket());
    EXPECT_TRUE(kestiv::setSocketOption(fd.get(), SO_RCVBUF, 4096));
    const auto port = kestiv::u16(std::stoi(relayUrl.substr(relayUrl.rfind(':') + 1)));
    EXPECT_EQ(kestiv::connectSocket(fd.get(), kestiv::test::loopbackAddress(port)), 0);
    return fd;
}

// A core whose relay has its player and whose fallback fetch has begun its stream.
struct Fallback {
    Browser browser{27};
    NPP_t npp{};
    std::unique_ptr<KestivPluginCore> core = std::make_unique<KestivPluginCore>(&npp);
    NPStream stream{};
    Fd player;

    Fallback() {
        player = connectPlayer(core->fallbackRequest("http://127.0.0.1:1/video/x"));
        EXPECT_TRUE(core->fallbackConnect());
        // A small send buffer too, so that the queue fills after a few records.
        EXPECT_TRUE(kestiv::setSocketOption(core->fallbackRelay()->playerFd(), SO_SNDBUF, 4096));
        stream.notifyData = Browser::notified.back();
        core->streamStarted(&stream);
    }

    // Frames from the browser, while the player reads nothing, until the relay holds the browser
    // off (more than MaxQueuedRecords wait); returns their payloads.
    std::string fillQueue() {
        std::string payloads;
        for (int i = 0; core->writeReady(&stream) > 0; ++i) {
            const std::string payload = bytes(100000, i);
            const std::string record = frame(payload);
            EXPECT_EQ(core->write(&stream, record.data(), int32_t(record.size())), int32_t(record.size()));
            payloads += payload;
        }
        return payloads;
    }
};

std::vector<std::string> argumentsOf(const KestivPluginCore& core) {
    return std::vector<std::string>(core.arguments(), core.arguments() + core.argumentCount());
}

TEST(KestivPluginCoreTest, EveryAttributeBecomesAnOptionAndItsValue) {
    Browser browser;
    struct Case {
        std::vector<const char*> names, values;
        std::vector<std::string> expected;
    } cases[] = {
        {{"width", "buffer"}, {"0", "8"}, {"kestivPlugin", "--width", "0", "--buffer", "8"}},
        {{}, {}, {"kestivPlugin"}},
        {{"type", "autostart"}, {"application/x-kestiv-core-plugin", nullptr},
         {"kestivPlugin", "--type", "application/x-kestiv-core-plugin", "--autostart", ""}},
    };
    for (const Case& c : cases) {
        NPP_t npp{};
        {
            KestivPluginCore core(&npp);
            ASSERT_EQ(core.init(int16_t(c.names.size()), const_cast<char**>(c.names.data()),
                                const_cast<char**>(c.values.data())),
                      NPERR_NO_ERROR);
            EXPECT_EQ(argumentsOf(core), c.expected);
        }
        EXPECT_TRUE(Browser::blocks.empty());
    }
}

TEST(KestivPluginCoreTest, AnAllocationTheBrowserRefusesFailsInitAndLeavesNothing) {
    Browser browser;
    const char* names[] = {"width", "buffer"};
    const char* values[] = {"0", "8"};
    for (int allowed = 0; allowed < 5; ++allowed) {
        SCOPED_TRACE(allowed);
        Browser::allocationsLeft = allowed;
        NPP_t npp{};
        {
            KestivPluginCore core(&npp);
            EXPECT_EQ(core.init(2, const_cast<char**>(names), const_cast<char**>(values)), NPERR_GENERIC_ERROR);
        }
        EXPECT_TRUE(Browser::blocks.empty());
    }
}

// Scripting objects find their element's core by its serial: an object the page keeps after its
// element ended never reaches the core of the element that took its place, at the same instance
// and in the same table slot.
TEST(KestivPluginCoreTest, AnObjectNeverReachesTheCoreThatTookItsElementsPlace) {
    Browser browser;
    PluginInstanceTable& table = PluginInstanceTable::instance();
    auto status = [](LibKestivRootNPObject& object) {
        NPVariant result;
        setVoid(result);
        const int code = object.invoke(LibKestivRootNPObject::ID_status, nullptr, 0, &result);
        return code == RuntimeNPObject::INVOKERESULT_NO_ERROR ? result.value.intValue : -100 - code;
    };
    NPP_t npp{};
    auto* first = new KestivPluginCore(&npp);
    ASSERT_TRUE(table.add(first));
    npp.pdata = first;
    auto* kept = new LibKestivRootNPObject(&npp, nullptr);
    EXPECT_EQ(status(*kept), -1);  // its element, without an engine
    table.remove(first);
    auto* second = new KestivPluginCore(&npp);
    ASSERT_TRUE(table.add(second));
    npp.pdata = second;
    auto* current = new LibKestivRootNPObject(&npp, nullptr);
    EXPECT_EQ(status(*kept), -100 - RuntimeNPObject::INVOKERESULT_GENERIC_ERROR);
    EXPECT_EQ(status(*current), -1);
    delete kept;
    delete current;
    table.remove(second);
    EXPECT_TRUE(Browser::blocks.empty());
}

// The fetch ended normally while payload still waited for a player that reads nothing: the
// browser's call returns at once, and the player still gets every byte, then the end.
TEST(KestivPluginCoreTest, PayloadQueuedAtTheEndOfTheFetchDrainsAfterTheBrowserThreadMovedOn) {
    Fallback f;
    const std::string payloads = f.fillQueue();
    f.core->streamDestroyed(&f.stream, NPRES_DONE);  // the player has not read a byte yet
    EXPECT_EQ(f.core->fallbackRelay(), nullptr);
    const std::string received = kestiv::test::recvUntilClosed(f.player.get());
    EXPECT_EQ(received.size(), Reply.size() + payloads.size());
    EXPECT_TRUE(received == Reply + payloads);
}

// A stream that ends for any other reason drops what is queued: the player, reading all along,
// gets what was sent before, then the end.
TEST(KestivPluginCoreTest, AStreamEndedForAnotherReasonDropsTheQueuedPayload) {
    for (NPReason reason : {NPRES_USER_BREAK, NPRES_NETWORK_ERR}) {
        SCOPED_TRACE(reason);
        Fallback f;
        const std::string payloads = f.fillQueue();
        std::string received;
        std::thread player([&] { received = kestiv::test::recvUntilClosed(f.player.get()); });
        f.core->streamDestroyed(&f.stream, reason);
        player.join();
        EXPECT_LT(received.size(), Reply.size() + payloads.size());
        EXPECT_TRUE(received == (Reply + payloads).substr(0, received.size()));
    }
}

// The element ends while its relay still drains to a player that reads nothing: the drain ends
// with it (the player gets the end of the stream, not the rest) and the browser does not wait out
// the drain's stall bound.
TEST(KestivPluginCoreTest, DestroyingTheElementEndsARunningDrain) {
    Fallback f;
    const std::string payloads = f.fillQueue();
    f.core->streamDestroyed(&f.stream, NPRES_DONE);
    const auto start = std::chrono::steady_clock::now();
    f.core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(KestivPluginCore::FinishSeconds));
    const std::string received = kestiv::test::recvUntilClosed(f.player.get());
    EXPECT_LT(received.size(), Reply.size() + payloads.size());
    EXPECT_TRUE(received == (Reply + payloads).substr(0, received.size()));
}

// Only the end of the current fallback fetch, notified before its stream came, keeps a later
// stream out; the late notice of a fetch already replaced changes nothing. A browser without
// notification is asked with NPN_GetURL, and the first stream that comes feeds the relay.
TEST(KestivPluginCoreTest, AFetchThatEndedWithoutItsStreamLetsNoLaterStreamIn) {
    Browser browser{27};
    NPP_t npp{};
    KestivPluginCore core(&npp);
    NPStream first{}, second{}, late{};
    Fd player = connectPlayer(core.fallbackRequest("http://127.0.0.1:1/video/a"));
    ASSERT_TRUE(core.fallbackConnect());
    first.notifyData = Browser::notified.back();
    core.streamStarted(&first);

    player = connectPlayer(core.fallbackRequest("http://127.0.0.1:1/video/b"));
    ASSERT_TRUE(core.fallbackConnect());
    ASSERT_EQ(Browser::notified.size(), 2u);
    core.fetchEnded(Browser::notified[0]);  // the first fetch, ended by the second request
    second.notifyData = Browser::notified[1];
    core.streamStarted(&second);
    EXPECT_GT(core.writeReady(&second), 0);

    player = connectPlayer(core.fallbackRequest("http://127.0.0.1:1/video/c"));
    ASSERT_TRUE(core.fallbackConnect());
    core.fetchEnded(Browser::notified.back());  // failed before any stream
    late.notifyData = Browser::notified.back();  // what no browser sends after that end
    core.streamStarted(&late);
    EXPECT_EQ(core.writeReady(&late), 0);
    EXPECT_EQ(Browser::ended.back(), &late);
    EXPECT_EQ(Browser::plainFetches, 0);

    Browser old{8};
    player = connectPlayer(core.fallbackRequest("http://127.0.0.1:1/video/d"));
    ASSERT_TRUE(core.fallbackConnect());
    EXPECT_EQ(Browser::plainFetches, 1);
    NPStream plain{}, another{};  // no notify data from this browser
    core.streamStarted(&plain);
    core.streamStarted(&another);
    EXPECT_GT(core.writeReady(&plain), 0);
    EXPECT_EQ(core.writeReady(&another), 0);
}

// While the current fallback fetch waits for its stream, the stream of an earlier fetch (whose
// relay the current request replaced) and a stream nobody asked for come first: both are ended,
// and the current fetch's stream, coming after them, feeds the current player alone.
TEST(KestivPluginCoreTest, OnlyTheCurrentFetchsStreamFeedsTheRelay) {
    Browser browser{27};
    NPP_t npp{};
    KestivPluginCore core(&npp);
    Fd earlierPlayer = connectPlayer(core.fallbackRequest("http://127.0.0.1:1/video/a"));
    ASSERT_TRUE(core.fallbackConnect());
    Fd player = connectPlayer(core.fallbackRequest("http://127.0.0.1:1/video/b"));
    ASSERT_TRUE(core.fallbackConnect());
    ASSERT_EQ(Browser::notified.size(), 2u);
    NPStream earlier{}, unasked{}, current{};
    earlier.notifyData = Browser::notified[0];
    current.notifyData = Browser::notified[1];
    for (NPStream* other : {&earlier, &unasked}) {
        core.streamStarted(other);
        EXPECT_EQ(core.writeReady(other), 0);
    }
    EXPECT_EQ(Browser::ended, (std::vector<NPStream*>{&earlier, &unasked}));
    core.streamStarted(&current);
    ASSERT_GT(core.writeReady(&current), 0);
    const std::string payload = bytes(1000, 5);
    const std::string record = frame(payload);
    EXPECT_EQ(core.write(&current, record.data(), int32_t(record.size())), int32_t(record.size()));
    core.streamDestroyed(&current, NPRES_DONE);
    EXPECT_EQ(kestiv::test::recvUntilClosed(player.get()), Reply + payload);
    EXPECT_EQ(kestiv::test::recvUntilClosed(earlierPlayer.get()), Reply);
}

// A browser may answer a fetch from inside NPN_GetURLNotify: the stream it opens there feeds the
// relay, and the end it notifies there keeps any later stream out.
TEST(KestivPluginCoreTest, TheBrowserMayAnswerTheFetchFromInsideTheRequest) {
    Browser browser{27};
    NPP_t npp{};
    KestivPluginCore core(&npp);
    NPStream inside{}, late{};
    Browser::answerInside = [&](void* notifyData) {
        inside.notifyData = notifyData;
        core.streamStarted(&inside);
    };
    Fd player = connectPlayer(core.fallbackRequest("http://127.0.0.1:1/video/a"));
    ASSERT_TRUE(core.fallbackConnect());
    EXPECT_GT(core.writeReady(&inside), 0);

    Browser::answerInside = [&](void* notifyData) { core.fetchEnded(notifyData); };
    player = connectPlayer(core.fallbackRequest("http://127.0.0.1:1/video/b"));
    ASSERT_TRUE(core.fallbackConnect());
    late.notifyData = Browser::notified.back();
    core.streamStarted(&late);
    EXPECT_EQ(core.writeReady(&late), 0);
}

}  // namespace
