// RetryConnector: connects to one address from pooled sockets, retrying a fixed number of times.
#pragma once

#include <netinet/in.h>

#include "core/Callback.h"
#include "core/Connector.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Timer.h"
#include "net/natt/SocketPool.h"

namespace kestiv {

// Makes at most 7 attempts, each from a socket of the pool with its own time-out, `delay` apart
// (0: a single attempt). Only success is reported; failures, an empty pool and exhausted attempts
// end it silently. Dropping the last Ptr stops whatever it runs. Worker thread only.
class RetryConnector : public PtrInterface<RetryConnector> {
public:
    // Gets this connector and the connected socket, which now belongs to the callee.
    using Connected = Callback<void(Ptr<RetryConnector>, int)>;

    static constexpr int Attempts = 7;

    // Makes the first attempt at once.
    RetryConnector(Reactor* reactor, Ptr<SocketPool> pool, Connected onConnected, const sockaddr_in& target,
                   TimeValue timeout, TimeValue delay);
    ~RetryConnector() override;
    RetryConnector(const RetryConnector&) = delete;
    RetryConnector& operator=(const RetryConnector&) = delete;

    const sockaddr_in& target() const { return target_; }
    int attemptsLeft() const { return attemptsLeft_; }
    // True while an attempt is under way or a retry is due.
    bool active() const { return (connector_ && connector_->connecting()) || retryTimer_->armed(); }

private:
    void attempt();
    void onAttemptDone(Ptr<Connector> connector, const sockaddr_in& target, int fd);
    void onRetry(Timer* timer);

    Reactor* reactor_;
    Ptr<SocketPool> pool_;
    Connected onConnected_;
    sockaddr_in target_;
    Ptr<Connector> connector_;
    TimeValue timeout_;
    TimeValue delay_;
    int attemptsLeft_ = Attempts;
    Ptr<Timer> retryTimer_;
};

}  // namespace kestiv
