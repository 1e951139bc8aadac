// Tests of the NAT code's statistics hooks: records built only while switched on, and the pacing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/Bytes.h"
#include "net/Network.h"
#include "net/natt/NattHooks.h"
#include "overlay/NattStatRecords.h"
#include "overlay/RuntimeSettings.h"
#include "overlay/StatReporter.h"
#include "support/RecordingNetwork.h"

namespace kestiv {
namespace {

using test::RecordingNetwork;

// Builds a RuntimeSettings::Size record that is all zero except for three big-endian fields: 128
// at offset 4, the switch mask at offsets 23-24 and the NAT pacing in seconds at offsets 2-3. The
// ASSERT only returns from this helper, so a rejected update still lets the calling test run on.
void settings(u16 natPacing, u16 switches) {
    u8 record[RuntimeSettings::Size] = {};
    putBe32(record + 4, 128);
    putBe16(record + 23, switches);
    putBe16(record + 2, natPacing);
    ASSERT_TRUE(RuntimeSettings::instance()->update(record, RuntimeSettings::Size));
}

class NattStatRecordsTest : public ::testing::Test {
protected:
    // The hooks are installed before the reporter is given the recording network, so every record
    // the hooks build lands in net->sent.
    void SetUp() override {
        NattStatRecords::install();
        StatReporter::instance()->init(NodeId(0x7F000002, 7000, 7001), net);
    }
    void TearDown() override {
        // Installing null resets the hooks, and the singletons are destroyed, so the next test
        // starts again from default settings and an empty reporter.
        NattHooks::install(nullptr);
        StatReporter::destroy();
        RuntimeSettings::destroy();
    }
    // Record types carried by what was sent, epoch records left out.
    std::vector<u8> types() const {
        std::vector<u8> out;
        for (const auto& [to, p] : net->sent) {
            // The record type is the first byte of each sent payload.
            const u8 t = u8(p->payload()->data()[0]);
            if (t != 1) out.push_back(t);
        }
        return out;
    }
    std::shared_ptr<RecordingNetwork> net = std::make_shared<RecordingNetwork>();
};

TEST_F(NattStatRecordsTest, RecordsTravelOnlyWhileTheNatSwitchIsOn) {
    const EndPoint peer = EndPoint::make(0x0A000001, 4000);
    const sockaddr_in remote = peer.toSockAddr();
    NattHooks& hooks = NattHooks::current();
    // No settings record has arrived yet, so the NAT switch is off and this call must send
    // nothing.
    hooks.endPoint(nattstat::RendezvousRegistered, 699, peer);
    EXPECT_TRUE(net->sent.empty());

    settings(0, RuntimeSettings::StatNatt);
    hooks.endPoint(nattstat::RendezvousRegistered, 699, peer);
    hooks.requestQueued(461, 3, peer, peer);
    hooks.traversalStarted(nattstat::ControlTraversalStarted, 529, peer, 1);
    hooks.peerConnected(130, peer, remote, peer, remote);
    hooks.requestPair(nattstat::RequestFailed, 237, peer, peer);
    hooks.requestPair(nattstat::RequestTimeout, 578, peer, peer);
    hooks.answerTimeout(567);
    hooks.stream(nattstat::DataStreamRequest, 289, peer, remote, peer, peer);
    hooks.connectionReady(nattstat::CandidateConnectionReady, 598, remote);
    // Each of the nine hook calls yields one record, in call order, so 62 comes before 61.
    EXPECT_EQ(types(), (std::vector<u8>{47, 48, 50, 51, 52, 62, 61, 70, 77}));
    // The site code travels in bytes 5-6 of each record.
    const Ptr<Packet>& last = net->sent.back().second;
    EXPECT_EQ(getBe16(reinterpret_cast<const u8*>(last->payload()->data()) + 5), 598);
}

TEST_F(NattStatRecordsTest, PacingComesFromTheRuntimeSettings) {
    // With no settings loaded the pacing is 60 seconds, and a record with pacing 5 changes it at
    // once.
    EXPECT_EQ(NattHooks::current().requestPacingSeconds(), 60u);
    settings(5, 0);
    EXPECT_EQ(NattHooks::current().requestPacingSeconds(), 5u);
}

}  // namespace
}  // namespace kestiv
