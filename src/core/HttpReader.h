// HttpReader: reads a connected socket on the reactor until the end of an HTTP header.
#pragma once

#include <memory>
#include <vector>

#include "core/Callback.h"
#include "core/EventHandler.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Types.h"

namespace kestiv {

// Always owned through a std::shared_ptr. Reads until the blank line that ends a header, then
// reports once through onHeader or onError and does nothing more; it never closes the socket.
// Both callbacks are its last action, so the owner may drop the reader inside them.
class HttpReader : public Event_Handler, public std::enable_shared_from_this<HttpReader> {
public:
    using Bytes = std::shared_ptr<std::vector<char>>;
    // (fd, headerLength, buffer): `buffer` holds every byte read so far, the header (its first
    // headerLength bytes, ending in "\r\n\r\n") and whatever followed it in the same receives.
    using HeaderCallback = Callback<void(int, int, Bytes)>;
    // (fd): the peer closed, a receive failed, the buffer filled or the time-out expired.
    using ErrorCallback = Callback<void(int)>;

    // Allocates a zero-filled buffer of `size` bytes, registers `fd` for reading and arms the
    // time-out unless it is Never. The header and the bytes received with it must stay below
    // `size` bytes. Throws what the reactor throws (a socket that already has a handler),
    // leaving nothing registered or armed.
    HttpReader(Reactor* reactor, int fd, HeaderCallback onHeader, ErrorCallback onError,
               TimeValue timeout, u32 size);
    // Leaves the reactor and cancels the time-out; calls nothing and never closes the socket.
    ~HttpReader() override;
    HttpReader(const HttpReader&) = delete;
    HttpReader& operator=(const HttpReader&) = delete;

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    void handle_exception(int fd) override;
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override {}

private:
    void detach();
    void fail();

    Reactor* reactor;
    int fd;
    HeaderCallback onHeader;
    ErrorCallback onError;
    Bytes buffer;
    int timerId = 0;
    u32 bytesRead = 0;
    u32 scanPos = 0;
    bool registered = false;
};

}  // namespace kestiv
