/*
 * Runs the scripted server by checking its sockets without blocking from inside runUntil on the
 * client's reactor, so the client and the server take turns on the test's one thread. accept()
 * swaps in a new current connection and resets the input buffer and its consumed offset, and
 * request() then hands out header blocks from that buffer in order. send() and close() settle the
 * reactor afterwards so the client has handled the bytes before the test goes on.
 */
#include "support/ScriptedHttpServer.h"

#include <errno.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/Loop.h"

namespace kestiv::test {

ScriptedHttpServer::ScriptedHttpServer(Reactor& reactor)
    : reactor(reactor), listener(listenOnLoopback()) {}

std::string ScriptedHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

bool ScriptedHttpServer::accept(TimeValue limit) {
    Fd next;
    runUntil(reactor, [&] {
        // A zero limit keeps each check from blocking, so runUntil's reactor steps are what let
        // the client's connect go through.
        next = acceptWithin(listener.fd.get(), TimeValue(0));
        return bool(next);
    }, limit);
    if (!next) return false;
    // A new connection starts from empty input with nothing consumed, so request() never returns
    // headers of the previous one.
    current = std::move(next);
    input.clear();
    consumed = 0;
    ++accepted;
    return true;
}

bool ScriptedHttpServer::collect() {
    char buffer[16384];
    while (current) {
        long got = ::recv(current.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // A read of 0 is an orderly close and any error other than would-block or interrupt counts
        // as closed; would-block means nothing more for now.
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        input.append(buffer, size_t(got));
    }
    return false;
}

std::string ScriptedHttpServer::request(TimeValue limit) {
    size_t end = std::string::npos;
    runUntil(reactor, [&] {
        collect();
        end = input.find("\r\n\r\n", consumed);
        return end != std::string::npos;
    }, limit);
    if (end == std::string::npos) return "";
    // For input "GET / HTTP/1.1\r\n\r\n" with consumed 0, end is 14, so the text is 18 bytes and
    // consumed becomes 18.
    std::string text = input.substr(consumed, end + 4 - consumed);
    consumed = end + 4;
    return text;
}

void ScriptedHttpServer::send(const std::string& bytes) {
    EXPECT_TRUE(sendAll(current.get(), bytes)) << "the client stopped reading";
    settle();
}

void ScriptedHttpServer::trickle(const std::string& bytes, size_t segment) {
    // Five bytes with segment 2 go out as 2, 2 and 1, each followed by a settle.
    for (size_t at = 0; at < bytes.size(); at += segment) send(bytes.substr(at, segment));
}

void ScriptedHttpServer::close() {
    // Reading first keeps the client's last bytes in received() after the socket is closed.
    collect();
    current.reset();
    settle();
}

bool ScriptedHttpServer::clientClosed(TimeValue limit) {
    return runUntil(reactor, [&] { return collect(); }, limit);
}

void ScriptedHttpServer::settle() {
    // Loopback delivers a send before it returns, so one or two passes see the bytes; the bound
    // keeps a client that never drains its socket from holding the test.
    for (int pass = 0; pass < 64 && reactor.work_pending(TimeValue(0)); ++pass) reactor.perform_work();
}

}  // namespace kestiv::test
