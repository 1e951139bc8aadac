/*
 * Connects to one target address with a fresh pooled socket for each attempt. The constructor
 * makes the first attempt at once. A failed completion arms the retry timer after `delay`, and
 * that timer runs attempt again until attemptsLeft_ reaches zero. Only success reaches
 * onConnected_. An immediate connect failure or a throw stops all retries.
 */
#include "platform/SocketHandle.h"
#include "net/natt/RetryConnector.h"

#include "platform/Socket.h"

namespace kestiv {

RetryConnector::RetryConnector(Reactor* reactor, Ptr<SocketPool> pool, Connected onConnected,
                               const sockaddr_in& target, TimeValue timeout, TimeValue delay)
    : reactor_(reactor),
      pool_(std::move(pool)),
      onConnected_(onConnected),
      target_(target),
      timeout_(timeout),
      delay_(delay),
      retryTimer_(new Timer(reactor, makeCallback<&RetryConnector::onRetry>(this))) {
    attempt();
}

RetryConnector::~RetryConnector() { retryTimer_->cancel(); }

void RetryConnector::attempt() {
    connector_.reset();  // a failed attempt's socket goes before the next one is made
    // With no attempts left, the connector stops without any report.
    if (attemptsLeft_ == 0) return;
    --attemptsLeft_;
    try {
        SocketHandle fd(pool_ ? pool_->take() : -1);
        // An empty pool that cannot make a socket ends this try silently; the count has already
        // gone down by one.
        if (!fd) return;
        connector_ = new Connector(reactor_, fd.get(), makeCallback<&RetryConnector::onAttemptDone>(this), target_);
        fd.release();
        if (connector_->connect(timeout_) != 0) {
            // A connect that fails at once zeroes the count, so no later retry runs.
            connector_.reset();
            attemptsLeft_ = 0;
        }
    } catch (...) {
        connector_.reset();
        attemptsLeft_ = 0;
    }
}

void RetryConnector::onAttemptDone(Ptr<Connector> connector, const sockaddr_in&, int fd) {
    // A completion from a replaced connector closes its socket and is otherwise ignored.
    if (connector != connector_) {
        if (fd >= 0) closeSocket(fd);
        return;
    }
    if (fd < 0) {
        // A delay of 0 means no retry: one failure ends it.
        if (delay_ != TimeValue(0)) retryTimer_->schedule(delay_);
        return;
    }
    // The Ptr keeps this object alive while the callee drops its own reference.
    Ptr<RetryConnector> self(this);
    onConnected_(self, fd);
}

void RetryConnector::onRetry(Timer*) { attempt(); }

}  // namespace kestiv
