// HttpFallbackReader: the in-process HTTP fallback relay. Listens on a loopback port for one
// media player, then passes it only the payloads of the framed records the browser fetches.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>

#include "core/Ptr.h"
#include "plugin/BufferReader.h"

namespace kestiv {

// One thread at a time: the browser thread, and once the fetch has ended the thread that drains
// what is left (finish). Every wait is bounded: the wait for the player, the sending of the
// 38-byte reply header right after it, and the last payload bytes when the fetch has ended.
class HttpFallbackReader : public PtrInterface<HttpFallbackReader> {
public:
    // The player is sent this before any payload byte; its request is never read.
    static constexpr const char* ReplyHeader = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";
    // Bytes held for a player that does not keep up (payload received and not yet sent, plus the
    // headers of queued records); beyond this the relay fails rather than grow.
    static constexpr size_t MaxHeldBytes = size_t(8) << 20;

    HttpFallbackReader() = default;
    // Closes the listener and the player connection when open.
    ~HttpFallbackReader() override;
    HttpFallbackReader(const HttpFallbackReader&) = delete;
    HttpFallbackReader& operator=(const HttpFallbackReader&) = delete;

    // Listens on 127.0.0.1 at a port the system chooses (backlog 1) unless already listening, and
    // returns "http://127.0.0.1:<port>/". On failure no socket is left open and the result is "".
    std::string listen();

    // Waits up to `seconds` for a player on the listener and accepts it (acceptPlayer). False
    // without a listener, after the time-out, or when accepting fails.
    bool waitForPlayer(int seconds);

    // Accepts one waiting connection without blocking: closes a previous player, closes the
    // listener, sends the reply header completely. False when no connection was waiting (the
    // listener stays), or when the header could not be sent (the connection is closed).
    bool acceptPlayer();

    // Takes `len` bytes of the fetched body: assembles records and sends the player every payload
    // byte received so far, in order. Returns `len`, or 0 when the relay has failed: no player, a
    // send error other than would-block, a record longer than BufferReader::MaxPayload, or more
    // than MaxHeldBytes waiting for the player.
    int write(const char* data, int len);

    // Sends what the player can take of the queued payload; false on the failures of write().
    bool flush();

    // The fetch has ended: sends the player every payload byte received, waiting while it takes
    // them, and gives up once it has taken nothing for `seconds`, or within one wait step of
    // `stop` becoming true. True when all went out.
    bool finish(int seconds, const std::atomic<bool>* stop = nullptr);

    // Payload bytes received and not yet sent to the player.
    bool holdsPayload() const;

    // Records received and not yet completely written, counting an incomplete or empty last one.
    int queuedRecords() const { return int(records.size()); }

    int listenFd() const { return listenSocket; }
    int playerFd() const { return playerSocket; }

private:
    bool take(const char* data, int len);
    void closeListener();

    int listenSocket = -1;
    int playerSocket = -1;
    std::deque<Ptr<BufferReader>> records;
    size_t held = 0;  // sum of the queued records' held bytes
};

}  // namespace kestiv
