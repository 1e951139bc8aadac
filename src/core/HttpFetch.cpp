/*
 * Performs a GET as a chain of reactor callbacks. start parses the URL and connects, onConnected
 * registers for writing, and handle_output sends the request and then hands the socket to an
 * HttpReader. onHeader checks the status and keeps the reader's buffer as the body, and
 * handle_input fills that buffer until the server closes. The time-out armed at construction
 * covers the whole chain, and succeed or fail ends it through closeSocket and cancelTimeout.
 */
#include "core/HttpFetch.h"

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "core/Ipv4HostPort.h"
#include "core/Strings.h"
#include "platform/Socket.h"

namespace kestiv {

namespace {

// Splits an "http://host[:port][/path]" URL (the scheme is optional) into the server's address
// and the request text. Only a dotted IPv4 host is taken; the port wraps modulo 65536.
int parseUrl(const std::string& url, sockaddr_in& address, std::string& request) {
    std::string rest = url;
    if (rest.compare(0, 7, "http://") == 0) rest.erase(0, 7);
    const size_t slash = rest.find('/');
    const std::string hostPart = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

    std::string host;
    if (!parseIpv4HostPort(hostPart, "80", address, &host)) return WSAEINVAL;
    request = "GET " + path + " HTTP/1.1\r\n" + "User-Agent: kestiv-core\r\n" + "Host: " + host +
              "\r\n" + "Pragma:.no-cache\r\n" + "Accept:.*/*" + "\r\n\r\n";
    return 0;
}

}  // namespace

HttpFetch::HttpFetch(Reactor* reactor, std::string url, u32 maxSize, OkCallback onOk,
                     FailCallback onFail, TimeValue timeout)
    : reactor(reactor), url(std::move(url)), onOk(onOk), onFail(onFail), maxSize(maxSize) {
    if (!timeout.isNever()) timerId = reactor->schedule_timer(this, 0, timeout);
}

HttpFetch::~HttpFetch() {
    reader.reset();
    closeSocket();
    cancelTimeout();
    connector.reset();
}

int HttpFetch::start() {
    sockaddr_in address;
    if (int error = parseUrl(url, address, request); error != 0) return error;
    sent = 0;
    connector = new Connector(reactor, -1, makeCallback<&HttpFetch::onConnected>(this), address);
    int result = connector->connect(TimeValue::Never);
    // After an immediate failure no callback will come, so the connector is dropped here.
    if (result != 0) connector.reset();
    return result;
}

// The second non-empty word of the first line is the status: "HTTP/1.1 204 No Content" gives 204
// and true, "HTTP/1.1 404" gives false, and a word with a non-digit gives false.
bool HttpFetch::statusAccepted(const char* header, int headerLength) {
    const std::vector<std::string> lines = split(std::string(header, size_t(headerLength)), "\r\n");
    if (lines.empty()) return true;
    int words = 0;
    for (const std::string& word : split(lines[0], " ")) {
        if (word.empty() || ++words < 2) continue;
        u32 value = 0;
        for (char c : word) {
            if (c < '0' || c > '9') return false;
            // Accumulation stops once value reaches 1000, so "20000" ends at 2000 and is refused.
            if (value < 1000) value = value * 10 + u32(c - '0');
        }
        return value / 100 == 2;
    }
    return true;
}

void HttpFetch::onConnected(Ptr<Connector> c, const sockaddr_in&, int newFd) {
    if (c != connector) throw Exception("bad state", __FILE__, __LINE__);
    Ptr<HttpFetch> keep(this);
    connector.reset();
    if (newFd == -1) return fail();
    fd.reset(newFd);
    reactor->register_handler(newFd, this, Reactor::WriteMask);
    registered = true;
}

void HttpFetch::handle_output(int readyFd) {
    if (readyFd != fd.get()) throw Exception("bad state", __FILE__, __LINE__);
    Ptr<HttpFetch> keep(this);
    long n = sendSocket(fd.get(), request.data() + sent, request.size() - sent);
    if (n < 0) {
        if (socketError() != WSAEWOULDBLOCK) fail();
        return;
    }
    sent += u32(n);
    if (sent > request.size()) throw Exception("bad state", __FILE__, __LINE__);
    if (sent < request.size()) return;
    // The fd leaves the reactor before the reader is made, because HttpReader registers it for
    // reading itself and a socket that already has a handler makes that registration throw.
    reactor->remove_handler(fd.get(), Reactor::AllMasks);
    registered = false;
    reader = std::make_shared<HttpReader>(reactor, fd.get(), makeCallback<&HttpFetch::onHeader>(this),
                                          makeCallback<&HttpFetch::onReaderError>(this),
                                          TimeValue::Never, maxSize);
}

void HttpFetch::onReaderError(int readerFd) {
    if (readerFd != fd.get()) throw Exception("bad state", __FILE__, __LINE__);
    Ptr<HttpFetch> keep(this);
    fail();
}

// Example: with maxSize 1000 and a 200-byte header in the reader's 300 bytes, received is 100. The
// resize and erase then leave 800 bytes: the first 100 are body, and the rest takes later
// receives.
void HttpFetch::onHeader(int readerFd, int headerLength, Bytes buffer) {
    Ptr<HttpFetch> keep(this);
    reader.reset();  // it keeps itself alive until its own call returns
    if (readerFd != fd.get() || !statusAccepted(buffer->data(), headerLength)) return fail();
    body = std::move(buffer);
    received = u32(body->size()) - u32(headerLength);
    body->resize(maxSize);
    body->erase(body->begin(), body->begin() + headerLength);
    reactor->register_handler(fd.get(), this, Reactor::ReadMask);
    registered = true;
}

void HttpFetch::handle_input(int readyFd) {
    if (readyFd != fd.get()) throw Exception("bad state", __FILE__, __LINE__);
    Ptr<HttpFetch> keep(this);
    long n = recvSocket(fd.get(), body->data() + received, body->size() - received);
    if (n == 0) return succeed();
    if (n < 0) {
        if (socketError() == WSAEWOULDBLOCK) return;
        logSocketError("call to recv() failed");
        return fail();
    }
    received += u32(n);
    // A full buffer means the reply reached maxSize bytes: never deliver a body cut short.
    if (received == body->size()) fail();
}

void HttpFetch::handle_exception(int) { throw Exception("should never happen", __FILE__, __LINE__); }

void HttpFetch::handle_timeout(const TimeValue&, int) {
    Ptr<HttpFetch> keep(this);
    // The fired timer's id is cleared, so cancelTimeout does not cancel it again.
    timerId = 0;
    fail();
}

void HttpFetch::succeed() {
    // The buffer still has its full capacity length, so it is cut to the bytes received.
    body->resize(received);
    closeSocket();
    cancelTimeout();
    // Each ending calls its callback last, so the owner may release the fetch inside it.
    OkCallback callback = onOk;
    callback(url, body);
}

void HttpFetch::fail() {
    connector.reset();
    reader.reset();
    closeSocket();
    cancelTimeout();
    FailCallback callback = onFail;
    callback(url);
}

// remove_handler runs only while this fetch holds the registration; between the send and the
// header the reader holds it.
void HttpFetch::closeSocket() {
    if (registered) {
        reactor->remove_handler(fd.get(), Reactor::AllMasks);
        registered = false;
    }
    fd.reset();
}

void HttpFetch::cancelTimeout() {
    if (timerId != 0) {
        reactor->cancel_timer(timerId);
        timerId = 0;
    }
}

}  // namespace kestiv
