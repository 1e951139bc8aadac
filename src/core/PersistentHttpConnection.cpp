#include "core/PersistentHttpConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/Socket.h"

namespace kestiv {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The wait before the next attempt after `failures` failed ones: 1 s, doubling, at most 30 s.
TimeValue retryDelay(int failures) {
    const int doublings = std::min(std::max(failures - 1, 0), 5);
    return TimeValue(std::min(PersistentHttpConnection::FirstRetryDelayUs << doublings,
                              PersistentHttpConnection::MaxRetryDelayUs));
}

}  // namespace

u32 ContentLengthResponse::receiveLimit() const {
    if (!body_) return ReceiveSize;
    return std::min(ReceiveSize, contentLength_ - receivedCount_);
}

ContentLengthResponse::Result ContentLengthResponse::feed(const char* data, u32 length) {
    failure_ = nullptr;
    if (body_) return takeBody(data, length);
    const size_t searchFrom = header_.size() >= 3 ? header_.size() - 3 : 0;
    header_.append(data, length);
    return parseHeader(searchFrom);
}

ContentLengthResponse::Result ContentLengthResponse::parseHeader(size_t searchFrom) {
    const size_t end = header_.find("\r\n\r\n", searchFrom);
    if (end == std::string::npos) return header_.size() >= MaxHeader ? Broken : Incomplete;
    if (end + 4 > MaxHeader) return Broken;

    // Only the header lines are searched, never the body bytes that came with them.
    constexpr std::string_view key = "\r\nContent-Length: ";
    const size_t at = std::string_view(header_.data(), end).find(key);
    if (at == std::string_view::npos) return Broken;
    size_t i = at + key.size();
    while (i < end && (header_[i] == ' ' || header_[i] == '\t')) ++i;
    // The number is read as atoi reads it: one "+" may lead; a negative length is refused.
    if (i < end && header_[i] == '+') ++i;
    if (i == end || !isDigit(header_[i])) return Broken;
    u32 length = 0;
    for (; i < end && isDigit(header_[i]); ++i) {
        length = length * 10 + u32(header_[i] - '0');
        if (length > MaxBody) return Broken;
    }

    contentLength_ = length;
    body_ = new Buffer(length);
    const size_t bodyStart = end + 4;
    return takeBody(header_.data() + bodyStart, u32(header_.size() - bodyStart));
}

ContentLengthResponse::Result ContentLengthResponse::takeBody(const char* data, u32 length) {
    if (length > contentLength_ - receivedCount_) {
        failure_ = "received extra bytes in the server response";
        return Broken;
    }
    std::memcpy(body_->data() + receivedCount_, data, length);
    receivedCount_ += length;
    return receivedCount_ == contentLength_ ? Complete : Incomplete;
}

int ContentLengthResponse::status() const {
    int value = 0;
    for (size_t i = 9; i < header_.size() && isDigit(header_[i]); ++i) {
        value = std::min(value * 10 + (header_[i] - '0'), 999999);
    }
    return value;
}

void ContentLengthResponse::reset() {
    header_.clear();
    body_.reset();
    contentLength_ = 0;
    receivedCount_ = 0;
    failure_ = nullptr;
}

PersistentHttpConnection::PersistentHttpConnection(Reactor* reactor, const std::string& host,
                                                   u16 port, TimeValue responseTimeout)
    : reactor(reactor), host(host), port(port), responseTimeout(responseTimeout) {
    retryTimer = new Timer(reactor, makeCallback<&PersistentHttpConnection::onRetry>(this));
    responseTimer = new Timer(reactor, makeCallback<&PersistentHttpConnection::onResponseTimeout>(this));
    resolver = new Resolver();
    resolver->resolve(host, makeCallback<&PersistentHttpConnection::onResolved>(this),
                      makeCallback<&PersistentHttpConnection::onResolveFailed>(this));
}

PersistentHttpConnection::~PersistentHttpConnection() {
    dropSocket();
    retryTimer->cancel();
    responseTimer->cancel();
    connector.reset();
    resolver.reset();
}

void PersistentHttpConnection::onResolved(std::string, u32 ip) {
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    state = 1;
    connect();
}

// The owner replaces a connection whose name does not resolve; its requests wait for ever.
void PersistentHttpConnection::onResolveFailed(std::string) {}

void PersistentHttpConnection::connect() {
    // A connect already under way is kept: restarting it would starve a slow server.
    if (state == 0 || connector) return;
    state = 2;
    connector = new Connector(reactor, -1, makeCallback<&PersistentHttpConnection::onConnected>(this),
                              address);
    if (connector->connect(TimeValue(ConnectTimeoutUs)) != 0) {
        connector.reset();
        attemptFailed(false);
    }
}

void PersistentHttpConnection::onConnected(Ptr<Connector>, const sockaddr_in&, int newFd) {
    Ptr<PersistentHttpConnection> keep(this);
    connector.reset();
    if (newFd == -1) return attemptFailed(false);
    state = 3;
    fd.reset(newFd);
    sentCount = 0;
    requestOutstanding = false;
    reactor->register_handler(fd.get(), this, Reactor::ReadMask);
    sendNext();
}

void PersistentHttpConnection::request(const std::string& text, ResponseCallback onResponse) {
    queue.push_back({text, onResponse});
    if (fd) return sendNext();
    // While a retry is due, the request waits for it with the others.
    if (!retryTimer->armed()) connect();
}

void PersistentHttpConnection::sendNext() {
    if (queue.empty() || !fd) return;
    const std::string& text = queue.front().text;
    if (requestOutstanding && sentCount == text.size()) return;
    // The time-out runs from the first write and is not renewed by bytes that trickle in.
    if (!requestOutstanding) responseTimer->schedule(responseTimeout);
    requestOutstanding = true;
    long n = sendSocket(fd.get(), text.data() + sentCount, text.size() - sentCount);
    if (n < 0) {
        if (socketError() != WSAEWOULDBLOCK) return handle_exception(fd.get());
        n = 0;
    }
    sentCount += u32(n);
    if (sentCount < text.size()) reactor->register_handler(fd.get(), this, Reactor::WriteMask);
}

void PersistentHttpConnection::handle_output(int) {
    Ptr<PersistentHttpConnection> keep(this);
    reactor->remove_handler(fd.get(), Reactor::WriteMask);
    sendNext();
}

void PersistentHttpConnection::handle_input(int) {
    Ptr<PersistentHttpConnection> keep(this);
    char data[ContentLengthResponse::ReceiveSize];
    long n = recvSocket(fd.get(), data, response.receiveLimit());
    if (n < 0 && socketError() == WSAEWOULDBLOCK) return;
    // Bytes nobody asked for break the connection as surely as a close does.
    if (n <= 0 || !requestOutstanding) return handle_exception(fd.get());
    switch (response.feed(data, u32(n))) {
    case ContentLengthResponse::Incomplete:
        return;
    case ContentLengthResponse::Broken:
        if (response.failure()) std::fprintf(stderr, "%s\n", response.failure());
        return handle_exception(fd.get());
    case ContentLengthResponse::Complete:
        return complete();
    }
}

void PersistentHttpConnection::complete() {
    responseTimer->cancel();
    failures = 0;
    frontFailures = 0;
    const int status = response.status();
    const std::string header = response.header();
    Ptr<Buffer> body = response.body();
    response.reset();
    // The owner may queue a request from the callback: the front stays until it returns, so the
    // new one is not written before this one is removed.
    PendingRequest& front = queue.front();
    ResponseCallback callback = front.onResponse;
    callback(front.text, status, header, body);
    queue.pop_front();
    requestOutstanding = false;
    sentCount = 0;
    sendNext();
}

void PersistentHttpConnection::dropSocket() {
    if (!fd) return;
    reactor->remove_handler(fd.get(), Reactor::AllMasks);
    fd.reset();
}

void PersistentHttpConnection::handle_exception(int) {
    responseTimer->cancel();
    dropSocket();
    response.reset();
    const bool frontFailed = requestOutstanding;
    requestOutstanding = false;
    sentCount = 0;
    if (frontFailed) return attemptFailed(true);
    if (!queue.empty() && !retryTimer->armed()) connect();
}

void PersistentHttpConnection::attemptFailed(bool hadConnected) {
    if (queue.empty()) return;  // nothing waits: the next request connects
    ++failures;
    if (++frontFailures >= MaxAttempts) {
        giveUpDue = true;
        retryTimer->schedule(TimeValue(0));
        return;
    }
    // A connection that had worked is remade at once the first time, as the server may simply
    // have closed an idle keep-alive connection.
    retryTimer->schedule(hadConnected && failures == 1 ? TimeValue(0) : retryDelay(failures));
}

void PersistentHttpConnection::onRetry(Timer*) {
    Ptr<PersistentHttpConnection> keep(this);
    if (!giveUpDue) {
        if (!queue.empty() && !fd) connect();
        return;
    }
    giveUpDue = false;
    frontFailures = 0;
    if (queue.empty()) return;
    // Armed first, so that requests queued from the callback wait for the next attempt too.
    retryTimer->schedule(retryDelay(failures));
    PendingRequest& front = queue.front();
    ResponseCallback callback = front.onResponse;
    callback(front.text, 0, std::string(), Ptr<Buffer>(new Buffer(0)));
    queue.pop_front();
    if (queue.empty()) retryTimer->cancel();
}

// The response was not complete in time (trickling or stalled): the connection counts as broken.
void PersistentHttpConnection::onResponseTimeout(Timer*) {
    Ptr<PersistentHttpConnection> keep(this);
    if (fd && requestOutstanding) handle_exception(fd.get());
}

void PersistentHttpConnection::handle_timeout(const TimeValue&, int) { throw "should never happen"; }

void PersistentHttpConnection::handle_notify() { throw "should never happen"; }

}  // namespace kestiv
