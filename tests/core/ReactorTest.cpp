// Registration, dispatch order and pending-set rules of the reactor, on real socket pairs.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "core/SelectReactor.h"
#include "support/ClockEvents.h"
#include "support/Loop.h"
#include "support/Loopback.h"

namespace kestiv {
namespace {

using Log = std::vector<std::string>;

// Records every callback as "<kind><name>" (i: input, o: output, e: exception, t: timeout,
// n: notify) and runs an optional action inside it.
class Recorder : public Event_Handler {
public:
    Recorder(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
    void handle_input(int) override { record("i"); }
    void handle_output(int) override { record("o"); }
    void handle_exception(int) override { record("e"); }
    void handle_timeout(const TimeValue&, int arg) override { record("t" + std::to_string(arg)); }
    void handle_notify() override { record("n"); }

    std::function<void()> action;

private:
    void record(const std::string& kind) {
        log_.push_back(kind + name_);
        if (action) action();
    }
    Log& log_;
    std::string name_;
};

// A handler that leaves the pending set when destroyed, as every handler must.
class Leaving : public Recorder {
public:
    Leaving(Reactor& reactor, Log& log, std::string name) : Recorder(log, std::move(name)), reactor_(reactor) {}
    ~Leaving() override { reactor_.set_pending(this, false); }

private:
    Reactor& reactor_;
};

// An end of a socket pair whose peer has closed: readable, writable and hung up at once.
struct HungUp {
    HungUp() {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        fd.reset(sv[0]);
        close(sv[1]);
    }
    test::Fd fd;
};

// The text of a bare-text throw.
template <typename F>
std::string thrownText(F f) {
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "";
}

// The text of the Exception a wait throws; empty when it throws none.
std::string waitError(Reactor& reactor) {
    try {
        reactor.work_pending(TimeValue::fromMilliseconds(10));
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

const char* const WaitErrorClosedFd =
    "Encountered exception while calling select() in Reactor::work_pending(), error: WSA:9";

// Returns once TimeValue::steadyNow() has moved past `t` (it counts whole milliseconds).
void spinPast(TimeValue t) {
    while (!(TimeValue::steadyNow() > t)) {
    }
}

class ReactorTest : public ::testing::Test {
protected:
    // One wait and one dispatch pass.
    bool pass(TimeValue wait = TimeValue::fromMilliseconds(200)) {
        return reactor.work_pending(wait) && reactor.perform_work();
    }

    SelectReactor reactor;
    Log log;
};

TEST_F(ReactorTest, RegistrationMasks) {
    Recorder a(log, "A"), b(log, "B");
    for (int bad : {0, 8, -1})
        EXPECT_EQ("bad mask", thrownText([&] { reactor.register_handler(5, &a, bad); })) << bad;
    EXPECT_EQ("bad mask", thrownText([&] { reactor.remove_handler(5, 0); }));

    reactor.register_handler(5, &a, Reactor::ReadMask);
    reactor.register_handler(5, &a, Reactor::WriteMask);
    EXPECT_EQ(3, reactor.registered_mask(5));
    EXPECT_EQ("only one handler per handle", thrownText([&] { reactor.register_handler(5, &b, 4); }));

    reactor.remove_handler(5, Reactor::ReadMask);
    EXPECT_EQ(Reactor::WriteMask, reactor.registered_mask(5));
    reactor.remove_handler(9, Reactor::AllMasks);  // unknown fd: nothing happens
    EXPECT_FALSE(reactor.no_handles());

    reactor.set_pending(&a, true);
    reactor.remove_handler(5, 3);
    EXPECT_TRUE(reactor.no_handles());
    EXPECT_FALSE(reactor.is_pending(&a));
}

TEST_F(ReactorTest, ReadsThenWritesThenExceptionsEachInAscendingFdOrder) {
    HungUp first, second;  // created in this order, so first.fd < second.fd
    Recorder a(log, "A"), b(log, "B");
    // Registered in reverse order: the order of dispatch is the fd's, not the registration's.
    reactor.register_handler(second.fd.get(), &b, Reactor::AllMasks);
    reactor.register_handler(first.fd.get(), &a, Reactor::AllMasks);
    ASSERT_TRUE(pass());
    EXPECT_EQ((Log{"iA", "iB", "oA", "oB", "eA", "eB"}), log);
}

TEST_F(ReactorTest, DueTimerGoesFirstAndEndsTheFdPartOfThePass) {
    HungUp ready;
    Recorder fdHandler(log, "F"), timerHandler(log, "T");
    reactor.register_handler(ready.fd.get(), &fdHandler, Reactor::ReadMask);
    reactor.schedule_timer(&timerHandler, 7, 0);
    ASSERT_TRUE(reactor.work_pending(TimeValue::fromMilliseconds(200)));  // the fd is ready
    sleepFor(TimeValue::fromMilliseconds(2));  // and now the timer is due too
    ASSERT_TRUE(reactor.perform_work());
    EXPECT_EQ((Log{"t7T"}), log);
    log.clear();
    ASSERT_TRUE(pass());
    EXPECT_EQ((Log{"iF"}), log);
}

TEST_F(ReactorTest, RemovingAReadyFdDuringThePassDropsItAndTheRest) {
    HungUp fds[3];
    Recorder a(log, "A"), b(log, "B"), c(log, "C");
    reactor.register_handler(fds[0].fd.get(), &a, Reactor::ReadMask);
    reactor.register_handler(fds[1].fd.get(), &b, Reactor::ReadMask);
    reactor.register_handler(fds[2].fd.get(), &c, Reactor::ReadMask);
    a.action = [&] { reactor.remove_handler(fds[1].fd.get(), Reactor::ReadMask); };
    ASSERT_TRUE(pass());
    EXPECT_EQ((Log{"iA"}), log);
    a.action = nullptr;
    log.clear();
    ASSERT_TRUE(pass());
    EXPECT_EQ((Log{"iA", "iC"}), log);
}

TEST_F(ReactorTest, InterruptStopsThePassAtItsNextStep) {
    HungUp first, second;
    Recorder a(log, "A"), b(log, "B");
    reactor.register_handler(first.fd.get(), &a, Reactor::ReadMask);
    reactor.register_handler(second.fd.get(), &b, Reactor::ReadMask);
    a.action = [&] { reactor.interrupt(); };
    ASSERT_TRUE(pass());
    EXPECT_EQ((Log{"iA"}), log);
    a.action = nullptr;
    // The rest of the pass is still owed: the next pass picks it up without waiting.
    ASSERT_TRUE(reactor.work_pending(0));
    ASSERT_TRUE(reactor.perform_work());
    EXPECT_EQ((Log{"iA", "iB"}), log);
}

TEST_F(ReactorTest, NotifyPassInAscendingOrderExcludingEverythingElse) {
    Recorder handlers[3] = {{log, "0"}, {log, "1"}, {log, "2"}};
    Recorder timerHandler(log, "T");
    reactor.schedule_timer(&timerHandler, 1, 0);
    for (int i : {2, 0, 1}) reactor.set_pending(&handlers[i], true);
    ASSERT_TRUE(test::runUntil(reactor, [&] { return log.size() == 4; }));
    EXPECT_EQ((Log{"n0", "n1", "n2", "t1T"}), log);
}

TEST_F(ReactorTest, NotifyPassSkipsHandlersThatLeftOrWereDestroyed) {
    // Members lie at ascending addresses, so `first` is notified first.
    struct Trio {
        Recorder first;
        Recorder removed;
        std::optional<Leaving> destroyed;
    } trio{{log, "A"}, {log, "R"}, std::nullopt};
    trio.destroyed.emplace(reactor, log, "D");
    trio.first.action = [&] {
        reactor.set_pending(&trio.removed, false);
        trio.destroyed.reset();
    };
    reactor.set_pending(&trio.destroyed.value(), true);
    reactor.set_pending(&trio.removed, true);
    reactor.set_pending(&trio.first, true);
    ASSERT_TRUE(reactor.perform_work());
    EXPECT_EQ((Log{"nA"}), log);
    EXPECT_FALSE(reactor.perform_work());
    EXPECT_EQ((Log{"nA"}), log);
}

TEST_F(ReactorTest, HandlerAddedDuringNotifyPassIsNotifiedOnceInTheNext) {
    Recorder a(log, "A"), b(log, "B");
    // Whichever runs first puts both back: the one already notified waits for the next pass, the
    // one still waiting in this pass is not notified twice.
    a.action = [&] {
        reactor.set_pending(&a, true);
        reactor.set_pending(&b, true);
    };
    b.action = a.action;
    reactor.set_pending(&a, true);
    reactor.set_pending(&b, true);
    ASSERT_TRUE(reactor.perform_work());
    EXPECT_EQ(2u, log.size());
    a.action = b.action = nullptr;
    ASSERT_TRUE(reactor.perform_work());
    EXPECT_EQ(4u, log.size());
    EXPECT_FALSE(reactor.perform_work());
}

TEST_F(ReactorTest, HandlerThatThrowsInNotifyLeavesTheRestOfThePassForTheNext) {
    Recorder handlers[2] = {{log, "A"}, {log, "B"}};  // ascending addresses: A goes first
    handlers[0].action = [] { throw "boom"; };
    reactor.set_pending(&handlers[1], true);
    reactor.set_pending(&handlers[0], true);
    EXPECT_THROW(reactor.perform_work(), const char*);
    EXPECT_EQ((Log{"nA"}), log);
    EXPECT_FALSE(reactor.is_pending(&handlers[0]));
    EXPECT_TRUE(reactor.is_pending(&handlers[1]));
    // The interrupted pass leaves nothing behind: both can be put back, and each is notified once.
    handlers[0].action = nullptr;
    reactor.set_pending(&handlers[0], true);
    reactor.set_pending(&handlers[1], true);
    ASSERT_TRUE(reactor.perform_work());
    EXPECT_EQ((Log{"nA", "nA", "nB"}), log);
    EXPECT_FALSE(reactor.perform_work());
}

TEST_F(ReactorTest, WorkPendingWithNothingToWaitFor) {
    EXPECT_FALSE(reactor.work_pending(TimeValue::Never));  // returns at once: nothing could end it
    const TimeValue start = TimeValue::steadyNow();
    EXPECT_FALSE(reactor.work_pending(TimeValue::fromMilliseconds(30)));
    EXPECT_GE((TimeValue::steadyNow() - start).micros(), 30000u);
}

TEST_F(ReactorTest, RunForDispatchesUntilItsDurationHasPassed) {
    Recorder h(log, "H");
    reactor.schedule_timer(&h, 1, TimeValue::fromMilliseconds(1));
    reactor.schedule_timer(&h, 2, TimeValue::fromSeconds(60));
    const TimeValue start = TimeValue::steadyNow();
    reactor.run_for(TimeValue::fromMilliseconds(100));
    EXPECT_GE((TimeValue::steadyNow() - start).micros(), 100000u);
    EXPECT_EQ((Log{"t1H"}), log);
}

TEST_F(ReactorTest, ClosedButRegisteredFdFailsTheWait) {
    Recorder h(log, "H");
    int fd;
    {
        HungUp gone;
        fd = gone.fd.get();
    }
    reactor.register_handler(fd, &h, Reactor::ReadMask);
    EXPECT_NE(std::string::npos, waitError(reactor).find(WaitErrorClosedFd));
}

TEST_F(ReactorTest, FdClosedWhileRegisteredFailsTheWaitOnceItsInterestChanges) {
    Recorder h(log, "H");
    auto gone = std::make_unique<HungUp>();
    const int fd = gone->fd.get();
    reactor.register_handler(fd, &h, Reactor::ReadMask);
    gone.reset();  // behind the reactor's back
    reactor.register_handler(fd, &h, Reactor::WriteMask);
    EXPECT_NE(std::string::npos, waitError(reactor).find(WaitErrorClosedFd));
    EXPECT_NE(std::string::npos, waitError(reactor).find(WaitErrorClosedFd));  // until it is removed
    reactor.remove_handler(fd, Reactor::AllMasks);
    EXPECT_EQ("", waitError(reactor));
    EXPECT_TRUE(log.empty());
}

TEST_F(ReactorTest, FdNumberReusedWithoutARemovalIsWatchedUnderItsNewFile) {
    Recorder h(log, "H");
    auto first = std::make_unique<HungUp>();
    const int fd = first->fd.get();
    reactor.register_handler(fd, &h, Reactor::ReadMask);
    first.reset();
    // The same number, another socket.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    if (sv[1] == fd) std::swap(sv[0], sv[1]);
    test::Fd far(sv[1]);
    if (sv[0] != fd) {
        ASSERT_EQ(fd, dup3(sv[0], fd, O_CLOEXEC));
        close(sv[0]);
    }
    test::Fd reused(fd);
    reactor.register_handler(fd, &h, Reactor::WriteMask);
    ASSERT_TRUE(test::sendAll(far.get(), "x"));
    ASSERT_TRUE(pass());
    EXPECT_EQ((Log{"iH", "oH"}), log);
    reactor.remove_handler(fd, Reactor::AllMasks);
}

// The far ends are written in descending order of the near ends, so the poller learns of them in
// the reverse of the order the reactor must dispatch them in. One near end sits above 1023.
TEST_F(ReactorTest, ManyFdsReadyInOneWaitGoReadsFirstThenWritesEachInFdOrder) {
    constexpr int Count = 24;
    std::vector<test::Fd> near, far;
    for (int i = 0; i < Count; ++i) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        near.emplace_back(sv[0]);
        far.emplace_back(sv[1]);
    }
    near[Count / 2].reset(fcntl(near[Count / 2].get(), F_DUPFD_CLOEXEC, 1500));
    ASSERT_GE(near[Count / 2].get(), 1500);

    std::vector<std::unique_ptr<Recorder>> handlers;
    std::vector<int> readers, writers;
    for (int i = 0; i < Count; ++i) {
        const int fd = near[size_t(i)].get();
        handlers.push_back(std::make_unique<Recorder>(log, std::to_string(fd)));
        // Every third one also wants to write (a socket pair end always may).
        const int mask = i % 3 == 0 ? Reactor::ReadMask | Reactor::WriteMask : Reactor::ReadMask;
        reactor.register_handler(fd, handlers.back().get(), mask);
        readers.push_back(fd);
        if (mask & Reactor::WriteMask) writers.push_back(fd);
    }
    std::vector<size_t> order(Count);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return near[a].get() > near[b].get(); });
    for (size_t i : order) ASSERT_TRUE(test::sendAll(far[i].get(), "x"));

    ASSERT_TRUE(pass());
    std::sort(readers.begin(), readers.end());
    std::sort(writers.begin(), writers.end());
    Log want;
    for (int fd : readers) want.push_back("i" + std::to_string(fd));
    for (int fd : writers) want.push_back("o" + std::to_string(fd));
    EXPECT_EQ(want, log);
}

TEST_F(ReactorTest, TimerThatFallsDueDuringThePassEndsItsFdPart) {
    HungUp fds[3];
    Recorder a(log, "A"), b(log, "B"), c(log, "C"), timerHandler(log, "T");
    reactor.register_handler(fds[2].fd.get(), &c, Reactor::ReadMask);
    reactor.register_handler(fds[1].fd.get(), &b, Reactor::ReadMask);
    reactor.register_handler(fds[0].fd.get(), &a, Reactor::ReadMask);
    a.action = [&] {
        const TimeValue scheduled = TimeValue::steadyNow();
        reactor.schedule_timer(&timerHandler, 5, 0);
        spinPast(scheduled);
    };
    ASSERT_TRUE(pass());
    EXPECT_EQ((Log{"iA", "t5T"}), log);
    a.action = nullptr;
    log.clear();
    ASSERT_TRUE(pass());  // all three are still readable, and reported again
    EXPECT_EQ((Log{"iA", "iB", "iC"}), log);
}

// A timer chain as the engine's periodic work keeps one: each expiry arms the next.
class Ticker : public Event_Handler {
public:
    Ticker(Reactor& reactor, TimeValue period) : reactor_(reactor), period_(period) {
        reactor_.schedule_timer(this, 0, period_);
    }
    void handle_input(int) override {}
    void handle_output(int) override {}
    void handle_exception(int) override {}
    void handle_timeout(const TimeValue&, int) override {
        ++ticks;
        reactor_.schedule_timer(this, 0, period_);
    }
    void handle_notify() override {}
    int ticks = 0;

private:
    Reactor& reactor_;
    TimeValue period_;
};

class ReactorClockTest : public test::ClockEventTest<> {};

// A wall step moves no timer; after a suspend every timer that fell due during it fires once,
// in expiry order, and the rest keep their time. Nothing waits for the step.
TEST_P(ReactorClockTest, TimersKeepTheirTimeThroughTheEvent) {
    SelectReactor reactor;
    Log log;
    Recorder h(log, "H");
    reactor.schedule_timer(&h, 1, TimeValue::fromMilliseconds(200));
    reactor.schedule_timer(&h, 2, TimeValue::fromSeconds(30));   // falls due within the suspend
    reactor.schedule_timer(&h, 3, TimeValue::fromSeconds(120));  // after it
    Ticker ticker(reactor, TimeValue::fromMilliseconds(20));
    clockEvent().happen();
    const bool suspended = clockEvent().isSuspend();
    ASSERT_TRUE(test::runUntil(reactor, [&] { return !log.empty() && ticker.ticks >= 5; }));
    test::runFor(reactor, TimeValue::fromMilliseconds(100));
    EXPECT_EQ(suspended ? (Log{"t1H", "t2H"}) : (Log{"t1H"}), log);
    EXPECT_EQ(suspended ? 2u : 3u, reactor.timer_count()) << "the chain's next expiry and the timers not due yet";
}

KESTIV_FOR_EVERY_CLOCK_EVENT(ReactorClockTest);

TEST(SelectReactorInstance, CreatedOnFirstUseAndRenewedAfterTeardown) {
    SelectReactor* first = SelectReactor::instance();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, SelectReactor::instance());
    first->schedule_timer(nullptr, 0, 1000);
    SelectReactor::destroyInstance();
    SelectReactor* second = SelectReactor::instance();
    EXPECT_EQ(0u, second->timer_count());  // a fresh reactor, whatever its address
    SelectReactor::destroyInstance();
}

}  // namespace
}  // namespace kestiv
