// Resolver: turns a host name into one IPv4 address over c-ares without blocking the reactor's thread.
#pragma once

#include <exception>
#include <map>
#include <string>

#include "core/Callback.h"
#include "core/EventHandler.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Timer.h"
#include "core/Types.h"

struct ares_channeldata;
struct hostent;

namespace kestiv {

// One c-ares channel whose sockets and time-outs the process-wide reactor waits on. Held through
// Ptr<Resolver>; everything runs on the reactor's thread. Releasing the last Ptr abandons every
// pending look-up: no callback follows, not even from a look-up that completes in the same pass.
class Resolver : public PtrInterface<Resolver>, public Event_Handler {
public:
    using SuccessCallback = Callback<void(std::string name, u32 address)>;  // address in host order
    using FailureCallback = Callback<void(std::string name)>;

    // Creates the channel on SelectReactor::instance(); throws the bare text "ares_init failed".
    Resolver();
    // Cancels pending look-ups without their callbacks and leaves the reactor.
    ~Resolver() override;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Starts one look-up; exactly one callback follows, with `name` unchanged. A dotted IPv4
    // address is answered before this returns, and so is an empty name (onFailure); other names
    // are answered from the reactor's dispatch. An exception thrown by a callback propagates to the
    // caller of resolve() or to the reactor's dispatch, after c-ares has finished its work.
    void resolve(std::string name, SuccessCallback onSuccess, FailureCallback onFailure);

    // Test hook: every Resolver constructed afterwards asks only `servers` ("host:port,...") and
    // never the hosts file, with a per-try time-out and a number of tries (0 keeps c-ares's own).
    // An empty `servers` restores the system's configuration.
    static void setServersForTesting(const std::string& servers, int timeoutMs, int tries);

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    void handle_exception(int fd) override;
    void handle_timeout(const TimeValue& now, int arg) override;
    void handle_notify() override;

private:
    struct LookupRecord;
    class Hold;

    static void onSocketState(void* data, int fd, int readable, int writable);
    static void onHost(void* arg, int status, int timeouts, hostent* host);
    void updateInterest(int fd, int wanted);
    void finish(LookupRecord& record, int status, const hostent* host);
    bool ownerHolds() const;
    // Runs a c-ares call under a Hold, re-arms the timer, then rethrows a callback's exception.
    template <typename Work>
    void underHold(Work work);
    void process(int readFd, int writeFd);
    void armTimer();
    void onTimer(Timer*);

    Reactor* reactor_;
    ares_channeldata* channel_ = nullptr;
    Ptr<Timer> timer_;
    std::map<int, int> interest_;    // the channel's sockets and the masks registered for them
    int heldBySelf_ = 0;             // references this object holds on itself during c-ares calls
    bool destroying_ = false;
    std::exception_ptr caught_;      // a callback's exception, kept until c-ares has returned
};

}  // namespace kestiv
