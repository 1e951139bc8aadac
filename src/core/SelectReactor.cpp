#include "core/SelectReactor.h"

#include <errno.h>

#include <algorithm>
#include <new>
#include <string>

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "platform/Socket.h"

namespace kestiv {

namespace {

enum Kind { Read, Write, Except };

constexpr int bitOf(int kind) { return 1 << kind; }  // the kind's bit in a mask

// The poller readiness that counts for each kind: its own, or an error or hang-up.
constexpr unsigned Signals[3] = {Poller::Readable | Poller::Error | Poller::HangUp,
                                 Poller::Writable | Poller::Error | Poller::HangUp,
                                 Poller::Priority | Poller::Error | Poller::HangUp};

SelectReactor* instance_ = nullptr;

unsigned pollerInterest(int mask) {
    unsigned events = 0;
    if (mask & Reactor::ReadMask) events |= Poller::Readable;
    if (mask & Reactor::WriteMask) events |= Poller::Writable;
    if (mask & Reactor::ExceptMask) events |= Poller::Priority;
    return events;
}

[[noreturn]] void throwWaitError() {
    std::string msg = "Encountered exception while calling select() in Reactor::work_pending(), error: ";
    throw Exception(msg + wsaErrorText(), __FILE__, __LINE__);
}

}  // namespace

SelectReactor* SelectReactor::instance() {
    if (!instance_) instance_ = new (std::nothrow) SelectReactor();
    return instance_;
}

void SelectReactor::destroyInstance() {
    delete instance_;
    instance_ = nullptr;
}

SelectReactor::Registration* SelectReactor::find(int fd) {
    if (fd < 0 || std::size_t(fd) >= handlers_.size() || !handlers_[std::size_t(fd)].handler) return nullptr;
    return &handlers_[std::size_t(fd)];
}

void SelectReactor::register_handler(int fd, Event_Handler* handler, int mask) {
    if (mask <= 0 || mask > AllMasks) throw "bad mask";
    if (fd < 0) throw "bad handle";
    if (std::size_t(fd) >= handlers_.size()) handlers_.resize(std::size_t(fd) + 1);
    Registration& reg = handlers_[std::size_t(fd)];
    if (reg.handler && reg.handler != handler) throw "only one handler per handle";
    if (!reg.handler) {
        reg = Registration{handler, 0, 0, 0};
        ++registered_;
    }
    const int old = reg.mask;
    reg.mask |= mask;
    if (reg.mask != old) syncInterest(fd, reg, old);
}

void SelectReactor::remove_handler(int fd, int mask) {
    if (mask <= 0 || mask > AllMasks) throw "bad mask";
    Registration* reg = find(fd);
    if (!reg) return;
    const int dropped = reg->mask & mask;
    if (dropped == 0) return;
    // A readiness the last wait reported for a dropped kind is not dispatched any more.
    reg->ready &= ~dropped;
    const int old = reg->mask;
    reg->mask &= ~mask;
    if (reg->mask != 0) {
        syncInterest(fd, *reg, old);
        return;
    }
    Event_Handler* handler = reg->handler;
    forget(fd, *reg);
    set_pending(handler, false);
}

// Gives the poller the registration's interest. A refusal (the fd is already closed) is kept
// with the registration and fails every wait until the registration changes or goes. When the
// number was closed and reused without a removal, the new file is watched, as a wait on the
// number would.
void SelectReactor::syncInterest(int fd, Registration& reg, int oldMask) {
    const unsigned interest = pollerInterest(reg.mask);
    const bool held = oldMask != 0 && reg.pollerErrno == 0;
    int result = held ? poller_.modify(fd, interest) : poller_.add(fd, interest);
    if (result != 0 && held && socketErrno() == ENOENT) result = poller_.add(fd, interest);
    const int error = result == 0 ? 0 : socketErrno();
    if (reg.pollerErrno == 0 && error != 0) ++refused_;
    if (reg.pollerErrno != 0 && error == 0) --refused_;
    reg.pollerErrno = error;
}

void SelectReactor::forget(int fd, Registration& reg) {
    // A failure means the fd was closed while registered, which took it out of the poller.
    if (reg.pollerErrno == 0) poller_.remove(fd);
    else --refused_;
    reg = Registration{};
    --registered_;
}

int SelectReactor::schedule_timer(Event_Handler* handler, int arg, TimeValue delay) {
    return timers_.schedule(handler, arg, TimeValue::steadyNow() + delay);
}

int SelectReactor::cancel_timer(int id, int* argOut) { return timers_.cancel(id, argOut); }

void SelectReactor::run_for(const TimeValue& duration) {
    stop_ = 0;
    const TimeValue deadline = TimeValue::steadyNow() + duration;
    for (TimeValue now = TimeValue::steadyNow(); !(now > deadline); now = TimeValue::steadyNow()) {
        if (!work_pending(deadline - now)) return;
        perform_work();
    }
}

bool SelectReactor::work_pending(const TimeValue& timeout) {
    TimeValue now = TimeValue::steadyNow();
    const TimeValue until = std::min(now + timeout, timers_.earliest());
    if (registered_ == 0 && until.isNever()) return false;
    for (;;) {
        if (now > until) break;
        if (!stop_ && (readyCount_ != 0 || timers_.isDue(now))) break;
        if (hasPending()) return true;
        waitOnce(until);
        now = TimeValue::steadyNow();
    }
    return !stop_ && (readyCount_ != 0 || timers_.isDue(now));
}

// One wait on the poller (with no fd registered, a plain sleep) that refills the working sets.
// It lasts until TimeValue::steadyNow(), which counts whole milliseconds, has passed `until`.
void SelectReactor::waitOnce(TimeValue until) {
    if (refused_ != 0) {
        for (const Registration& reg : handlers_) {
            if (reg.handler && reg.pollerErrno != 0) {
                setSocketError(reg.pollerErrno);
                throwWaitError();
            }
        }
    }
    clearReady();
    // Within a second of Never the wait is as good as endless (and the wake-up sum could overflow).
    const bool endless = until > TimeValue::Never.micros() - 1000000;
    const u64 wakeAt = endless ? Poller::NoLimit : (until.micros() / 1000 + 1) * 1000;
    const int n = poller_.wait(wakeAt, int(std::min<std::size_t>(registered_, 1 << 20)));
    if (n < 0) {
        if (socketError() == WSAEINTR) return;
        throwWaitError();
    }
    collectReady(n);
}

// Empties the working sets of the last wait.
void SelectReactor::clearReady() {
    for (int kind : {Read, Write, Except}) {
        for (int fd : reported_[kind])
            if (std::size_t(fd) < handlers_.size()) handlers_[std::size_t(fd)].ready &= ~bitOf(kind);
        reported_[kind].clear();
        queue_[kind].clear();
        queuePos_[kind] = 0;
    }
    readyCount_ = 0;
}

void SelectReactor::collectReady(int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = poller_.readyFd(i);
        const unsigned events = poller_.readyEvents(i);
        Registration* reg = find(fd);
        if (!reg) continue;
        for (int kind : {Read, Write, Except}) {
            if ((reg->mask & bitOf(kind)) && (events & Signals[kind])) {
                reported_[kind].push_back(fd);
                reg->ready |= bitOf(kind);
                ++readyCount_;
            }
        }
    }
    for (std::vector<int>& fds : reported_)
        if (fds.size() > 1) std::sort(fds.begin(), fds.end());
}

// This pass's queues: the reported fds still in the working sets (a pass that was interrupted
// has dispatched some already, and handlers may have dropped others).
void SelectReactor::snapshotReady() {
    for (int kind : {Read, Write, Except}) {
        queue_[kind].clear();
        queuePos_[kind] = 0;
        for (int fd : reported_[kind]) {
            const Registration* reg = find(fd);
            if (reg && (reg->ready & bitOf(kind))) queue_[kind].push_back(fd);
        }
    }
}

bool SelectReactor::perform_work() {
    stop_ = 0;
    if (notifyPending()) return true;
    snapshotReady();
    bool dispatched = false;
    for (;;) {
        const TimeValue now = TimeValue::steadyNow();
        if (stop_) break;
        TimerQueue::Entry timer;
        if (timers_.popDue(now, timer)) {
            // A timer callback ends the fd part of the pass; the next wait reports the rest again.
            readyCount_ = 0;
            if (timer.handler) timer.handler->handle_timeout(now, timer.arg);
            dispatched = true;
            continue;
        }
        if (readyCount_ <= 0) break;
        if (!dispatchNextFd()) continue;
        dispatched = true;
    }
    stop_ = 0;
    return dispatched;
}

// Takes the next fd of this pass (reads, then writes, then exceptions) and dispatches it when it is
// still ready and registered; otherwise ends the fd part of the pass.
bool SelectReactor::dispatchNextFd() {
    for (int kind : {Read, Write, Except}) {
        if (queuePos_[kind] >= queue_[kind].size()) continue;
        const int fd = queue_[kind][queuePos_[kind]++];
        --readyCount_;
        Registration* reg = find(fd);
        if (!reg || !(reg->ready & bitOf(kind))) break;
        reg->ready &= ~bitOf(kind);
        Event_Handler* handler = reg->handler;
        if (kind == Read) handler->handle_input(fd);
        else if (kind == Write) handler->handle_output(fd);
        else handler->handle_exception(fd);
        return true;
    }
    readyCount_ = 0;
    return false;
}

void SelectReactor::interrupt() { stop_ = 1; }

bool SelectReactor::no_handles() { return registered_ == 0; }

int SelectReactor::registered_mask(int fd) const {
    return fd >= 0 && std::size_t(fd) < handlers_.size() ? handlers_[std::size_t(fd)].mask : 0;
}

}  // namespace kestiv
