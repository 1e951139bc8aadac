#include "core/SelectReactor.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <string>

#include "core/CrossPlatform.h"
#include "core/Exception.h"
#include "platform/Clock.h"

namespace kestiv {

namespace {

enum Kind { Read, Write, Except };

SelectReactor* instance_ = nullptr;

short pollEvents(int mask) {
    short events = 0;
    if (mask & Reactor::ReadMask) events |= POLLIN;
    if (mask & Reactor::WriteMask) events |= POLLOUT;
    if (mask & Reactor::ExceptMask) events |= POLLPRI;
    return events;
}

// How long to wait so that TimeValue::now(), which counts whole milliseconds, has passed `until`
// on waking: the wait ends at the first millisecond after it, measured on the precise clock.
timespec waitUntilPast(TimeValue until) {
    u64 preciseNow = 0;
    realTimeMicros(preciseNow);
    u64 wake = (until.micros() / 1000 + 1) * 1000;
    u64 wait = wake > preciseNow ? wake - preciseNow : 0;
    return timespec{time_t(wait / 1000000), long(wait % 1000000) * 1000};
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

void SelectReactor::register_handler(int fd, Event_Handler* handler, int mask) {
    if (mask <= 0 || mask > AllMasks) throw "bad mask";
    auto [it, added] = handlers_.try_emplace(fd, Registration{handler, 0});
    if (!added && it->second.handler != handler) throw "only one handler per handle";
    if ((it->second.mask | mask) != it->second.mask) pollDirty_ = true;
    it->second.mask |= mask;
}

void SelectReactor::remove_handler(int fd, int mask) {
    if (mask <= 0 || mask > AllMasks) throw "bad mask";
    auto it = handlers_.find(fd);
    if (it == handlers_.end()) return;
    int dropped = it->second.mask & mask;
    if (dropped == 0) return;
    for (int kind : {Read, Write, Except})
        if (dropped & (1 << kind)) dropFromSet(ready_[kind], fd);
    it->second.mask &= ~mask;
    if (it->second.mask == 0) {
        set_pending(it->second.handler, false);
        handlers_.erase(it);
    }
    pollDirty_ = true;
}

int SelectReactor::schedule_timer(Event_Handler* handler, int arg, TimeValue delay) {
    return timers_.schedule(handler, arg, TimeValue::now() + delay);
}

int SelectReactor::cancel_timer(int id, int* argOut) { return timers_.cancel(id, argOut); }

void SelectReactor::run_for(const TimeValue& duration) {
    stop_ = 0;
    const TimeValue deadline = TimeValue::now() + duration;
    for (TimeValue now = TimeValue::now(); !(now > deadline); now = TimeValue::now()) {
        if (!work_pending(deadline - now)) return;
        perform_work();
    }
}

bool SelectReactor::work_pending(const TimeValue& timeout) {
    TimeValue now = TimeValue::now();
    const TimeValue until = std::min(now + timeout, timers_.earliest());
    if (handlers_.empty() && until.isNever()) return false;
    for (;;) {
        if (now > until) break;
        if (!stop_ && (readyCount_ != 0 || timers_.isDue(now))) break;
        if (hasPending()) return true;
        waitOnce(until);
        now = TimeValue::now();
    }
    return !stop_ && (readyCount_ != 0 || timers_.isDue(now));
}

// One wait in poll() (or a plain sleep when no fd is registered) that refills the working sets.
void SelectReactor::waitOnce(TimeValue until) {
    if (pollDirty_) {
        pollSet_.clear();
        for (const auto& [fd, reg] : handlers_) pollSet_.push_back(pollfd{fd, pollEvents(reg.mask), 0});
        pollDirty_ = false;
    }
    // Within a second of Never the wait is as good as endless (and the wake-up sum could overflow).
    const bool endless = until > TimeValue::Never.micros() - 1000000;
    timespec ts{};
    if (!endless) ts = waitUntilPast(until);
    int n = ::ppoll(pollSet_.data(), pollSet_.size(), endless ? nullptr : &ts, nullptr);
    for (ReadySet& set : ready_) set.clear();
    readyCount_ = 0;
    if (n < 0) {
        if (socketError() == WSAEINTR) return;
        throwWaitError();
    }
    if (n > 0) collectReady();
}

void SelectReactor::collectReady() {
    const short anyFault = POLLERR | POLLHUP;
    for (const pollfd& p : pollSet_) {
        if (p.revents == 0) continue;
        if (p.revents & POLLNVAL) {
            // A registered descriptor was closed behind the reactor's back.
            setSocketError(EBADF);
            throwWaitError();
        }
        const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
        for (int kind : {Read, Write, Except}) {
            if ((p.events & wanted[kind]) && (p.revents & (wanted[kind] | anyFault))) {
                ready_[kind].push_back(p.fd);
                ++readyCount_;
            }
        }
    }
}

bool SelectReactor::perform_work() {
    stop_ = 0;
    if (notifyPending()) return true;
    for (int kind : {Read, Write, Except}) {
        queue_[kind] = ready_[kind];
        queuePos_[kind] = 0;
    }
    bool dispatched = false;
    for (;;) {
        const TimeValue now = TimeValue::now();
        if (stop_) break;
        TimerQueue::Entry timer;
        if (timers_.popDue(now, timer)) {
            // A timer callback ends the fd part of the pass; poll() reports the rest again.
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
        auto it = handlers_.find(fd);
        if (!inSet(ready_[kind], fd) || it == handlers_.end()) break;
        dropFromSet(ready_[kind], fd);
        Event_Handler* handler = it->second.handler;
        if (kind == Read) handler->handle_input(fd);
        else if (kind == Write) handler->handle_output(fd);
        else handler->handle_exception(fd);
        return true;
    }
    readyCount_ = 0;
    return false;
}

void SelectReactor::interrupt() { stop_ = 1; }

bool SelectReactor::no_handles() { return handlers_.empty(); }

int SelectReactor::registered_mask(int fd) const {
    auto it = handlers_.find(fd);
    return it == handlers_.end() ? 0 : it->second.mask;
}

void SelectReactor::dropFromSet(ReadySet& set, int fd) {
    auto it = std::lower_bound(set.begin(), set.end(), fd);
    if (it != set.end() && *it == fd) set.erase(it);
}

bool SelectReactor::inSet(const ReadySet& set, int fd) {
    return std::binary_search(set.begin(), set.end(), fd);
}

}  // namespace kestiv
