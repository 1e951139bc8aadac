// SelectReactor: the reactor of the streaming core and of quorvant, waiting in poll().
#pragma once

#include <poll.h>

#include <map>
#include <vector>

#include "core/Reactor.h"
#include "core/TimerQueue.h"
#include "core/Types.h"

namespace kestiv {

// Dispatch rules of one perform_work() pass: pending notices exclude everything else; a due
// timer goes before the next ready fd and ends the fd part of the pass; reads go before writes,
// writes before exceptions, each in ascending fd order; an fd whose registration vanished
// during the pass ends the fd part too. An error or hang-up counts as readiness for every
// registered kind (a failed connect thus reaches both handle_output and handle_exception).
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

    void register_handler(int fd, Event_Handler* handler, int mask) override;
    void remove_handler(int fd, int mask) override;
    int schedule_timer(Event_Handler* handler, int arg, TimeValue delay) override;
    int cancel_timer(int id, int* argOut = nullptr) override;
    void run_for(const TimeValue& duration) override;
    // Throws Exception when poll() fails with anything but EINTR, or finds a closed descriptor
    // still registered.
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
        Event_Handler* handler;
        int mask;
    };
    // One kind of readiness (read, write or except): the fds poll() reported for it that are
    // not yet dispatched, in ascending order.
    using ReadySet = std::vector<int>;

    void waitOnce(TimeValue until);
    void collectReady();
    static void dropFromSet(ReadySet& set, int fd);
    static bool inSet(const ReadySet& set, int fd);
    bool dispatchNextFd();

    u8 stop_ = 0;
    TimerQueue timers_;
    std::map<int, Registration> handlers_;
    std::vector<pollfd> pollSet_;  // rebuilt from handlers_ when `pollDirty_`
    bool pollDirty_ = true;
    ReadySet ready_[3];            // working sets: read, write, except
    std::vector<int> queue_[3];    // this pass's snapshot of the working sets
    std::size_t queuePos_[3] = {0, 0, 0};
    int readyCount_ = 0;
};

}  // namespace kestiv
