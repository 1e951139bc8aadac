// The process-wide table of engines: an engine lives in its slot until removed, and stopAll waits
// for every slot to empty, within its limit.
#include <gtest/gtest.h>

#include <thread>

#include "activex/CoreInstanceTable.h"
#include "platform/Socket.h"

namespace {

using kestiv::Control;
using kestiv::Ptr;

Ptr<Control> addEngine() {
    char name[] = "KestivActiveX";
    char* argv[] = {name, nullptr};
    return CoreInstanceTable::instance().add(1, argv);
}

TEST(CoreInstanceTableTest, SlotHoldsTheEngineUntilRemovedAndTeardownRunsInRemove) {
    CoreInstanceTable& table = CoreInstanceTable::instance();
    const int users = kestiv::socketLayerUsers();
    Ptr<Control> engine = addEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(table.size(), 1);
    EXPECT_EQ(kestiv::socketLayerUsers(), users + 1);

    Control* raw = engine.get();
    engine = nullptr;  // the table's reference is the last one now
    int elsewhere = 0;  // remove only compares addresses (one engine per process at a time)
    table.remove(reinterpret_cast<Control*>(&elsewhere));  // not in the table: left alone
    EXPECT_EQ(table.size(), 1);
    table.remove(raw);
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(kestiv::socketLayerUsers(), users) << "the engine's teardown ended its socket layer";
}

TEST(CoreInstanceTableTest, StopAllStopsEveryEngineAndWaitsForItsRemoval) {
    CoreInstanceTable& table = CoreInstanceTable::instance();
    Ptr<Control> engine = addEngine();
    ASSERT_TRUE(engine);
    // Nobody removes it: stopAll gives up at its limit, having stopped it.
    EXPECT_FALSE(table.stopAll(std::chrono::milliseconds(300)));
    EXPECT_EQ(table.size(), 1);

    // A worker of its own runs it: run returns at once (it was stopped before it ran), and the
    // worker removes it while stopAll waits.
    std::thread worker([&] {
        engine->run();
        Control* ran = engine.get();
        engine = nullptr;
        table.remove(ran);
    });
    EXPECT_TRUE(table.stopAll(std::chrono::seconds(60)));
    EXPECT_EQ(table.size(), 0);
    worker.join();
}

}  // namespace
