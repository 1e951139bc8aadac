// DonetNode::CdnProxy against the CDN host counterpart and nginx, on real loopback sockets.
#include "overlay/CdnProxy.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/SelectReactor.h"
#include "support/Counterpart.h"
#include "support/DnsDouble.h"
#include "support/DonetHarness.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/Nginx.h"

namespace kestiv {
namespace {

using test::runUntil;

constexpr const char* Channel = "chan";
constexpr u32 LargeId = 8;

// The payload size of chunk `id`: a few kilobytes, and one chunk that takes many reads.
u32 payloadSize(u32 id) { return id == LargeId ? 300000 : 1000 * id; }

// Chunk `id` as the host stores it: the frame header and the payload.
std::string frameBytes(u32 id) {
    Ptr<Packet> f = test::makeFrame(id, 0, payloadSize(id));
    std::string bytes(reinterpret_cast<const char*>(f->headerBytes()), size_t(f->headerLength()));
    return bytes.append(f->payload()->data(), f->payload()->size());
}

std::string chunkPath(u32 id) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/buffers/%s_%010u", DonetNode::CdnProxy::SitePrefix, Channel, id);
    return name;
}

// What the proxy handed on: frames (as whole frame bytes) and failed ids, in order.
struct Recorder {
    void onFrame(Ptr<Packet> frame) {
        EXPECT_FALSE(frame->sender().valid);
        std::string bytes(reinterpret_cast<const char*>(frame->headerBytes()), size_t(frame->headerLength()));
        frames.push_back(bytes.append(frame->payload()->data(), frame->payload()->size()));
    }
    void onFailure(u32 id) { failures.push_back(id); }
    size_t results() const { return frames.size() + failures.size(); }

    std::vector<std::string> frames;
    std::vector<u32> failures;
};

class CdnProxyTest : public testing::Test {
protected:
    CdnProxyTest() {
        dns.useForResolvers();
        dns.setSilent("silent.test");
        std::filesystem::create_directories(dir / "kestiv" / "buffers");
        for (u32 id = 1; id <= 9; ++id) std::ofstream(dir / chunkPath(id), std::ios::binary) << frameBytes(id);
    }
    ~CdnProxyTest() override {
        proxy = nullptr;
        std::filesystem::remove_all(dir);
    }
    // Starts the CDN host counterpart with `faults` and names it "cdn.test".
    void startHost(const std::vector<std::string>& faults = {}) {
        std::vector<std::string> args = {"--dir", dir.string(), "--delay", "0.3"};
        for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
        host = std::make_unique<test::Counterpart>("cdn", args);
        ASSERT_TRUE(host->started()) << host->output();
        ASSERT_EQ(host->value("port"), "80");
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, host->value("address").c_str(), &a), 1);
        dns.addHost("cdn.test", {ntohl(a.s_addr)});
    }
    void announce(const std::string& name) {
        char hostAndFlag[DonetNode::CdnProxy::HostSize + 1] = {};
        std::memcpy(hostAndFlag, name.data(), std::min<size_t>(name.size(), DonetNode::CdnProxy::HostSize));
        proxy->announce(hostAndFlag);
    }
    void fetch(std::initializer_list<u32> ids) {
        for (u32 id : ids) proxy->fetch(Channel, id);
    }
    bool results(size_t n) { return runUntil(reactor, [&] { return got.results() >= n; }, TimeValue::fromSeconds(60)); }

    SelectReactor& reactor = *SelectReactor::instance();
    test::DnsDouble dns;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kestiv-cdn-" + std::to_string(::getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    std::unique_ptr<test::Counterpart> host;
    Recorder got;
    Ptr<DonetNode::CdnProxy> proxy{new DonetNode::CdnProxy(makeCallback<&Recorder::onFrame>(&got),
                                                           makeCallback<&Recorder::onFailure>(&got))};
};

TEST_F(CdnProxyTest, FetchesFramesInOrderOverOneKeepAliveConnection) {
    startHost({"6=slow"});
    announce("cdn.test");
    fetch({1, LargeId, 6, 2});
    ASSERT_TRUE(results(4));
    EXPECT_TRUE(got.failures.empty());
    ASSERT_EQ(got.frames.size(), 4u);
    EXPECT_TRUE(got.frames[0] == frameBytes(1));
    EXPECT_TRUE(got.frames[1] == frameBytes(LargeId));
    EXPECT_TRUE(got.frames[2] == frameBytes(6));  // the slow one keeps its place
    EXPECT_TRUE(got.frames[3] == frameBytes(2));
    EXPECT_EQ(proxy->failures(), 0u);
    EXPECT_EQ(proxy->pendingCount(), 0u);
}

struct FaultCase {
    const char* fault;
    bool delivered;  // the chunk arrives in the end
};

class CdnFaultTest : public CdnProxyTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(CdnFaultTest, AFaultyReplyCountsOneFailureAndTheNextFetchesGoOn) {
    startHost({std::string("3=") + GetParam().fault});
    announce("cdn.test");
    fetch({1, 3, 4});
    ASSERT_TRUE(results(3));
    if (GetParam().delivered) {
        EXPECT_TRUE(got.failures.empty());
        ASSERT_EQ(got.frames.size(), 3u);
        EXPECT_TRUE(got.frames[1] == frameBytes(3));
    } else {
        EXPECT_EQ(got.failures, std::vector<u32>{3});
        ASSERT_EQ(got.frames.size(), 2u);
        EXPECT_TRUE(got.frames[1] == frameBytes(4));
        EXPECT_EQ(proxy->failures(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CdnFaultTest,
    testing::Values(FaultCase{"404", false}, FaultCase{"short", false}, FaultCase{"nolength", false},
                    FaultCase{"close", false}, FaultCase{"close:1", true}),
    [](const testing::TestParamInfo<FaultCase>& info) {
        std::string name = info.param.fault;
        for (char& c : name)
            if (c == ':') c = '_';
        return name;
    });

TEST_F(CdnProxyTest, AChunkTheHostLacksIsAFailure) {
    startHost();
    announce("cdn.test");
    fetch({12, 1});
    ASSERT_TRUE(results(2));
    EXPECT_EQ(got.failures, std::vector<u32>{12});
    EXPECT_EQ(got.frames.size(), 1u);
}

TEST_F(CdnProxyTest, PendingFetchesAreBoundedAndMoveToANewHost) {
    announce("silent.test");  // never answers
    for (u32 id = 1; id <= 12; ++id) proxy->fetch(Channel, id);
    EXPECT_EQ(proxy->pendingCount(), 11u);
    EXPECT_EQ(got.failures, std::vector<u32>{12});  // the twelfth is not sent
    proxy->fetch(std::string(2000, 'c'), 1);  // a request that would not fit
    EXPECT_EQ(proxy->failures(), 2u);
    announce("silent.test");  // the same host again changes nothing
    EXPECT_EQ(proxy->failures(), 2u);

    startHost();
    announce("cdn.test");  // a new host: the count starts again and the fetches move
    EXPECT_EQ(proxy->failures(), 0u);
    ASSERT_TRUE(results(2 + 11));
    EXPECT_EQ(got.frames.size(), 9u);  // ids 1 to 9; 10 and 11 are not on the host
    EXPECT_TRUE(got.frames[LargeId - 1] == frameBytes(LargeId));
    EXPECT_EQ(got.failures, (std::vector<u32>{12, 1, 10, 11}));
}

TEST_F(CdnProxyTest, AReleasedProxyHearsNothingMore) {
    startHost({"1=slow"});
    announce("cdn.test");
    fetch({2, 1});
    // Chunk 2's reply shows the connection up; the request for chunk 1 went out as soon as that
    // reply was complete, and the host holds its answer back.
    ASSERT_TRUE(runUntil(reactor, [&] { return got.results() != 0; }));
    ASSERT_EQ(got.frames.size(), 1u);
    ASSERT_TRUE(got.frames[0] == frameBytes(2));
    proxy = nullptr;  // the connection goes with it, the reply to chunk 1 unread
    test::runFor(reactor, TimeValue::fromMilliseconds(600));
    EXPECT_EQ(got.results(), 1u);
}

TEST_F(CdnProxyTest, FetchesFromARealWebServer) {
    if (!test::Nginx::installed()) GTEST_SKIP() << "nginx is not installed";
    const u32 address = test::freeLoopbackAddress(80);
    ASSERT_NE(address, 0u);
    test::Nginx nginx(address, 80);
    for (u32 id = 1; id <= 9; ++id) nginx.addFile(chunkPath(id), frameBytes(id));
    ASSERT_TRUE(nginx.start());
    ASSERT_TRUE(runUntil(reactor, [&] { return nginx.listening(); }));
    dns.addHost("nginx.test", {address});
    announce("nginx.test");
    fetch({1, 2, 3, 4, 5, 6, 7, LargeId, 9, 10, 1});
    ASSERT_TRUE(results(11));
    EXPECT_EQ(got.failures, std::vector<u32>{10});
    ASSERT_EQ(got.frames.size(), 10u);
    EXPECT_TRUE(got.frames[7] == frameBytes(LargeId));
    EXPECT_TRUE(got.frames[9] == frameBytes(1));
}

}  // namespace
}  // namespace kestiv
