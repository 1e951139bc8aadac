#include "core/HttpReader.h"

#include <cstring>

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "platform/Socket.h"

namespace kestiv {

HttpReader::HttpReader(Reactor* reactor, int fd, HeaderCallback onHeader, ErrorCallback onError,
                       TimeValue timeout, u32 size)
    : reactor(reactor), fd(fd), onHeader(onHeader), onError(onError),
      buffer(std::make_shared<std::vector<char>>(size, '\0')) {
    // Registered first: when that throws (the socket already has a handler), no timer is left
    // behind to call an object that was never built.
    reactor->register_handler(fd, this, Reactor::ReadMask);
    registered = true;
    try {
        if (!timeout.isNever()) timerId = reactor->schedule_timer(this, 0, timeout);
    } catch (...) {
        detach();
        throw;
    }
}

HttpReader::~HttpReader() { detach(); }

void HttpReader::detach() {
    if (registered) {
        reactor->remove_handler(fd, Reactor::AllMasks);
        registered = false;
    }
    if (timerId != 0) {
        reactor->cancel_timer(timerId);
        timerId = 0;
    }
}

void HttpReader::handle_input(int) {
    // The owner may drop us inside a callback: stay alive until this call returns.
    std::shared_ptr<HttpReader> self = weak_from_this().lock();
    const u32 size = u32(buffer->size());
    long n = recvSocket(fd, buffer->data() + bytesRead, size - bytesRead);
    if (n < 0) {
        if (socketError() == WSAEWOULDBLOCK) return;
        logSocketError("call to recv() failed");
        return fail();
    }
    if (n == 0) return fail();
    bytesRead += u32(n);
    // The header and everything received with it must stay below the buffer's size.
    if (bytesRead == size) return fail();
    (*buffer)[bytesRead] = '\0';

    const char* data = buffer->data();
    while (scanPos + 4 <= bytesRead && std::memcmp(data + scanPos, "\r\n\r\n", 4) != 0) ++scanPos;
    if (scanPos + 4 > bytesRead) return;

    detach();
    buffer->resize(bytesRead);
    HeaderCallback callback = onHeader;
    callback(fd, int(scanPos + 4), buffer);
}

void HttpReader::handle_output(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void HttpReader::handle_exception(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void HttpReader::handle_timeout(const TimeValue&, int) {
    std::shared_ptr<HttpReader> self = weak_from_this().lock();
    timerId = 0;
    fail();
}

void HttpReader::fail() {
    detach();
    ErrorCallback callback = onError;
    callback(fd);
}

}  // namespace kestiv
