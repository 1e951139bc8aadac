/*
 * Checks NullVideoPlayer on a single SelectReactor against two servers: a scripted one that shows
 * the exact request and sends its reply in controlled pieces, and a real Http server that refuses
 * a bad path. A third case uses a port with no listener. Each test moves the reactor with runUntil
 * and checks the player's state as it goes from Connecting through RequestSent and Receiving to
 * Closed. It also counts body bytes, which leave out the response header.
 */
#include "engine/NullVideoPlayer.h"

#include <gtest/gtest.h>

#include "engine/Http.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/ScriptedHttpServer.h"

namespace kestiv {
namespace {

using test::runUntil;

// The same connect timeout is used for every player here, including the one aimed at a port with
// no listener.
const TimeValue ConnectTimeout = TimeValue::fromSeconds(1);

TEST(NullVideoPlayer, RequestsThePathAndCountsTheBodyUntilTheServerCloses) {
    SelectReactor reactor;
    test::ScriptedHttpServer server(reactor);
    Ptr<NullVideoPlayer> player = new NullVideoPlayer(&reactor, "/127.0.0.1:80,chan", server.port(), ConnectTimeout);
    EXPECT_EQ(player->state(), NullVideoPlayer::Connecting);
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.request(), "GET /127.0.0.1:80,chan HTTP/1.0\r\n\r\n");
    EXPECT_EQ(player->state(), NullVideoPlayer::RequestSent);

    // The header and first body bytes arrive seven bytes at a time, so the header is split across
    // reads; only the three bytes after the blank line count as body.
    server.trickle("HTTP/1.1 200 OK\r\n\r\nabc", 7);
    ASSERT_TRUE(runUntil(reactor, [&] { return player->bytesReceived() == 3; }));
    EXPECT_EQ(player->state(), NullVideoPlayer::Receiving);
    server.send(std::string(100000, 'x'));
    ASSERT_TRUE(runUntil(reactor, [&] { return player->bytesReceived() == 100003; }));
    server.close();
    ASSERT_TRUE(runUntil(reactor, [&] { return player->state() == NullVideoPlayer::Closed; }));
    // Once the server closes, the player must have dropped its handle, and dropping the player
    // must leave no timer behind.
    EXPECT_TRUE(reactor.no_handles());
    player.reset();
    EXPECT_EQ(reactor.timer_count(), 0u);
}

TEST(NullVideoPlayer, RefusedPathAndFailedConnectEndClosed) {
    SelectReactor reactor;
    Http http(&reactor, 0);
    // The server refuses a path without its leading "/": a 404 header and no body.
    Ptr<NullVideoPlayer> refused = new NullVideoPlayer(&reactor, "chan", http.port(), ConnectTimeout);
    ASSERT_TRUE(runUntil(reactor, [&] { return refused->state() == NullVideoPlayer::Closed; }));
    EXPECT_EQ(refused->bytesReceived(), 0u);

    // No server listens on this port, so the connect fails or times out and the player still ends
    // Closed with nothing counted.
    Ptr<NullVideoPlayer> nobody = new NullVideoPlayer(&reactor, "/a,b", test::unusedPort(), ConnectTimeout);
    ASSERT_TRUE(runUntil(reactor, [&] { return nobody->state() == NullVideoPlayer::Closed; }));
    EXPECT_EQ(nobody->bytesReceived(), 0u);
}

}  // namespace
}  // namespace kestiv
