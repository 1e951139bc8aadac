#include "core/Resolver.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/SelectReactor.h"
#include "support/DnsDouble.h"
#include "support/Loop.h"

namespace kestiv {
namespace {

constexpr u32 ipv4(u32 a, u32 b, u32 c, u32 d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The answering double runs on a thread of its own, so a try that answers must be given ample
// time on a busy machine; only the test that waits for silence uses a short try.
constexpr int kTryMs = 300;

// One callback as the owner saw it (and one expected callback in the tables below).
struct Result {
    std::string name;
    bool ok;
    u32 address;
};

// Plays the resolver's owner: records every callback, and can release the resolver or throw from one.
struct Owner {
    std::vector<Result> results;
    Ptr<Resolver>* releaseOnCallback = nullptr;
    bool throwOnCallback = false;

    void onSuccess(std::string name, u32 address) { record({name, true, address}); }
    void onFailure(std::string name) { record({name, false, 0}); }
    void record(Result result) {
        results.push_back(result);
        if (releaseOnCallback) releaseOnCallback->reset();
        if (throwOnCallback) throw std::runtime_error("owner failed");
    }
    void resolve(Resolver& resolver, const std::string& name) {
        resolver.resolve(name, makeCallback<&Owner::onSuccess>(this), makeCallback<&Owner::onFailure>(this));
    }
    std::optional<Result> find(const std::string& name) const {
        for (const Result& r : results)
            if (r.name == name) return r;
        return std::nullopt;
    }
};

class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        dns.addHost("one.kestiv.test", {ipv4(10, 1, 2, 3)});
        dns.addHost("many.kestiv.test", {ipv4(127, 0, 0, 21), ipv4(127, 0, 0, 22), ipv4(127, 0, 0, 23)});
        dns.setSilent("silent.kestiv.test");
        dns.useForResolvers();
        resolver = new Resolver;
    }
    // Whatever happened, the resolver must leave no socket and no timer behind in the reactor.
    void TearDown() override {
        resolver.reset();
        EXPECT_TRUE(reactor.no_handles());
        EXPECT_EQ(reactor.timer_count(), 0u);
    }

    test::DnsDouble dns;
    SelectReactor& reactor = *SelectReactor::instance();
    Owner owner;
    Ptr<Resolver> resolver;
};

TEST_F(ResolverTest, AnswersSeveralPendingLookUpsFromTheServer) {
    const Result cases[] = {
        {"one.kestiv.test", true, ipv4(10, 1, 2, 3)},
        {"One.Kestiv.Test.", true, ipv4(10, 1, 2, 3)},     // already absolute: no second dot
        {"many.kestiv.test", true, ipv4(127, 0, 0, 21)},   // only the first address
        {"missing.kestiv.test", false, 0},                 // NXDOMAIN
    };
    for (const Result& c : cases) owner.resolve(*resolver, c.name);
    EXPECT_TRUE(owner.results.empty()) << "names are answered from the reactor, not inside resolve";

    ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.results.size() == std::size(cases); }));
    for (const Result& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Result> r = owner.find(c.name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ok, c.ok);
        EXPECT_EQ(r->address, c.address);
    }
    EXPECT_GE(dns.queriesFor("missing.kestiv.test"), 1);
    // c-ares closes its sockets once nothing is pending; they must have left the reactor.
    test::runFor(reactor, TimeValue::fromMilliseconds(50));
    EXPECT_TRUE(reactor.no_handles());
    EXPECT_EQ(owner.results.size(), std::size(cases));
}

TEST_F(ResolverTest, AnswersAddressesAndEmptyNamesBeforeReturning) {
    const Result cases[] = {
        {"192.168.1.20", true, ipv4(192, 168, 1, 20)},
        {"127.0.0.1", true, ipv4(127, 0, 0, 1)},
        {"", false, 0},
        {std::string("one.kestiv.test\0x", 17), false, 0},  // would look up a shorter name
    };
    for (const Result& c : cases) {
        SCOPED_TRACE(c.name);
        owner.results.clear();
        owner.resolve(*resolver, c.name);
        ASSERT_EQ(owner.results.size(), 1u);
        EXPECT_EQ(owner.results[0].name, c.name);
        EXPECT_EQ(owner.results[0].ok, c.ok);
        EXPECT_EQ(owner.results[0].address, c.address);
        EXPECT_TRUE(reactor.no_handles());
    }
    EXPECT_EQ(dns.queriesFor("one.kestiv.test"), 0);
}

TEST_F(ResolverTest, SilentServerEndsInFailureAfterTheTimeOut) {
    dns.useForResolvers(kTryMs, 1);
    resolver = new Resolver;
    const TimeValue start = TimeValue::steadyNow();
    owner.resolve(*resolver, "silent.kestiv.test");
    ASSERT_TRUE(test::runUntil(reactor, [&] { return !owner.results.empty(); }));
    EXPECT_GE((TimeValue::steadyNow() - start).milliseconds(), u64(kTryMs) - 50);
    EXPECT_EQ(owner.results[0].name, "silent.kestiv.test");
    EXPECT_FALSE(owner.results[0].ok);
    EXPECT_GE(dns.queriesFor("silent.kestiv.test"), 1);
}

TEST_F(ResolverTest, ReleasedResolverNeverCallsBack) {
    owner.resolve(*resolver, "silent.kestiv.test");
    ASSERT_TRUE(test::runUntil(reactor, [&] { return dns.queriesFor("silent.kestiv.test") >= 1; }));
    owner.resolve(*resolver, "one.kestiv.test");  // its answer arrives after the release
    resolver.reset();
    EXPECT_TRUE(reactor.no_handles());
    test::runFor(reactor, TimeValue::fromMilliseconds(2 * kTryMs));
    EXPECT_TRUE(owner.results.empty());
}

TEST_F(ResolverTest, ReleaseInsideACallbackStopsTheOtherCallbacks) {
    owner.releaseOnCallback = &resolver;
    owner.resolve(*resolver, "one.kestiv.test");
    owner.resolve(*resolver, "many.kestiv.test");
    owner.resolve(*resolver, "missing.kestiv.test");
    ASSERT_TRUE(test::runUntil(reactor, [&] { return !owner.results.empty(); }));
    EXPECT_FALSE(resolver);
    test::runFor(reactor, TimeValue::fromMilliseconds(2 * kTryMs));
    EXPECT_EQ(owner.results.size(), 1u);
}

TEST_F(ResolverTest, CallbackExceptionReachesTheDispatchAndTheResolverGoesOn) {
    owner.throwOnCallback = true;
    owner.resolve(*resolver, "missing.kestiv.test");
    EXPECT_THROW(test::runUntil(reactor, [&] { return !owner.results.empty(); }), std::runtime_error);
    ASSERT_EQ(owner.results.size(), 1u);

    owner.throwOnCallback = false;
    owner.resolve(*resolver, "one.kestiv.test");
    ASSERT_TRUE(test::runUntil(reactor, [&] { return owner.results.size() == 2; }));
    EXPECT_TRUE(owner.results[1].ok);
}

TEST(ResolverSetup, UnusableServerSettingFailsConstruction) {
    Resolver::setServersForTesting("not a server", 0, 0);
    try {
        Ptr<Resolver> resolver(new Resolver);
        ADD_FAILURE() << "constructed";
    } catch (const char* text) {
        EXPECT_STREQ(text, "ares_init failed");
    }
    Resolver::setServersForTesting("", 0, 0);
}

}  // namespace
}  // namespace kestiv
