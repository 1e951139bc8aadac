// SelectReactor: the reactor of the streaming core and of quorvant, waiting on a Poller (epoll).
#pragma once

#include <cstddef>
#include <vector>

#include "core/Reactor.h"
#include "core/TimerQueue.h"
#include "core/Types.h"
#include "platform/Poller.h"

namespace kestiv {

// Dispatch rules of one perform_work() pass: pending notices exclude everything else; a due
// timer goes before the next ready fd and ends the fd part of the pass; reads go before writes,
// writes before exceptions, each in ascending fd order; an fd whose registration vanished
// during the pass ends the fd part too. An error or hang-up counts as readiness for every
// registered kind (a failed connect thus reaches both handle_output and handle_exception).
// The poller holds each fd with the interest its handler registered, so a wait costs what is
// ready, not what is registered; one wait reports every ready fd, and they are sorted into the
// order above. A handler must remove its fd before closing it: the poller forgets a closed fd
// silently, so its handler would never be called for it again and no wait would say so.
class SelectReactor : public Reactor {
public:
    SelectReactor() = default;
    // Frees its tables; closes no socket and calls no handler.
    ~SelectReactor() override = default;
    SelectReactor(const SelectReactor&) = delete;
    SelectReactor& operator=(const SelectReactor&) = delete;

    // The process-wide reactor, created on first use. Not locked: call from the engine thread.
    static SelectReactor* instance();
    // Deletes the process-wide reactor (engine teardown); the next instance() makes a new one.
    static void destroyInstance();

    // A negative fd throws the bare text "bad handle".
    void register_handler(int fd, Event_Handler* handler, int mask) override;
    void remove_handler(int fd, int mask) override;
    int schedule_timer(Event_Handler* handler, int arg, TimeValue delay) override;
    int cancel_timer(int id, int* argOut = nullptr) override;
    void run_for(const TimeValue& duration) override;
    // Throws Exception when the wait fails with anything but EINTR, or while the poller refuses
    // a registration (a descriptor already closed when it was registered or its interest changed:
    // error EBADF); the error text ends in "WSA:" and the errno value.
    bool work_pending(const TimeValue& timeout) override;
    bool perform_work() override;
    void interrupt() override;
    bool no_handles() override;

    // The mask registered for `fd`, 0 when it is not registered.
    int registered_mask(int fd) const;
    // The number of timers not yet fired or cancelled.
    std::size_t timer_count() const { return timers_.size(); }

private:
    struct Registration {
        Event_Handler* handler = nullptr;  // null: the fd is not registered
        int mask = 0;
        int ready = 0;         // kinds the last wait reported and not yet dispatched (working sets)
        int pollerErrno = 0;   // why the poller refused the interest; 0 when it holds it
    };

    Registration* find(int fd);
    void syncInterest(int fd, Registration& reg, int oldMask);
    void forget(int fd, Registration& reg);
    void waitOnce(TimeValue until);
    void clearReady();
    void collectReady(int count);
    void snapshotReady();
    bool dispatchNextFd();

    u8 stop_ = 0;
    TimerQueue timers_;
    std::vector<Registration> handlers_;  // indexed by fd
    std::size_t registered_ = 0;
    std::size_t refused_ = 0;             // registrations the poller refused
    Poller poller_;
    // The fds of the last wait per kind (read, write, except) in ascending order, and this pass's
    // queues: those still in the working sets when the pass began.
    std::vector<int> reported_[3];
    std::vector<int> queue_[3];
    std::size_t queuePos_[3] = {0, 0, 0};
    int readyCount_ = 0;
};

}  // namespace kestiv
