/*
 * Tests NodeList, a list of NodeIds that each carry a u64 time, read back through parallel ids()
 * and times() vectors and by index with at(). Removal fills the gap with the last entry rather
 * than shifting, so order is not kept after a remove. Lookups of an absent id throw an Exception
 * whose message names the missing element. All invalid ids match one another. merge builds a new
 * list and leaves both inputs alone. The last test checks that StatManager's sample series keep
 * only the newest Capacity samples.
 */
#include "overlay/NodeList.h"

#include <gtest/gtest.h>

#include "core/Exception.h"
#include "overlay/StatManager.h"

namespace kestiv {
namespace {

NodeId node(u32 n) { return NodeId(0x0A000000 + n, u16(8000 + n), u16(9000 + n)); }

// Entries are appended in the order given, so at(i) is the i-th pair.
NodeList listOf(std::initializer_list<std::pair<u32, u64>> entries) {
    NodeList l;
    for (auto [n, t] : entries) l.append(node(n), t);
    return l;
}

TEST(NodeListTest, EmptyListHasNoMembers) {
    NodeList l;
    EXPECT_EQ(l.size(), 0u);
    EXPECT_FALSE(l.contains(node(1)));
    EXPECT_FALSE(l.contains(NodeId()));
}

// Removing node 2 at index 1 of [1,2,3,4] moves node 4 into index 1, giving [1,4,3], and each time
// stays with its id.
TEST(NodeListTest, RemoveMovesLastEntryIntoTheGap) {
    NodeList l = listOf({{1, 10}, {2, 20}, {3, 30}, {4, 40}});
    l.remove(node(2));
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l.at(1), node(4));
    EXPECT_EQ(l.timeOf(node(4)), 40u);
    EXPECT_EQ(l.timeOf(node(1)), 10u);
    EXPECT_EQ(l.timeOf(node(3)), 30u);
    EXPECT_FALSE(l.contains(node(2)));
}

TEST(NodeListTest, RemoveLastOnlyAndAbsent) {
    NodeList l = listOf({{1, 10}, {2, 20}});
    l.remove(node(7));  // absent: nothing happens
    EXPECT_EQ(l.size(), 2u);
    l.remove(node(2));  // the last entry
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l.at(0), node(1));
    EXPECT_EQ(l.timeOf(node(1)), 10u);
    l.remove(node(1));  // the only entry
    EXPECT_EQ(l.size(), 0u);
    // The ids and times vectors must stay the same length even after the list is emptied.
    EXPECT_EQ(l.ids().size(), l.times().size());
}

TEST(NodeListTest, TimeOfAndSetTimeOfAbsentIdThrow) {
    NodeList l = listOf({{1, 10}});
    l.setTime(node(1), 99);
    EXPECT_EQ(l.timeOf(node(1)), 99u);
    // The unary plus turns each captureless lambda into a plain function pointer, so both share
    // one type and fit in a single initializer_list.
    for (auto call : {+[](NodeList& x) { (void)x.timeOf(node(2)); },
                      +[](NodeList& x) { x.setTime(node(2), 5); }}) {
        try {
            call(l);
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("No such element in array"), std::string::npos);
        }
    }
}

TEST(NodeListTest, InvalidIdsAreTheSameMember) {
    NodeList l;
    // Setting only the ip leaves both ids invalid, and invalid ids compare equal whatever their
    // ip.
    NodeId a;
    a.ip = 1;
    NodeId b;
    b.ip = 2;
    l.append(a, 5);
    EXPECT_TRUE(l.contains(b));
    EXPECT_EQ(l.timeOf(b), 5u);
    EXPECT_FALSE(l.contains(NodeId(1, 0, 0)));  // a valid id never equals an invalid one
}

TEST(NodeListTest, MergeKeepsFirstListsEntryForSharedIds) {
    NodeList a = listOf({{1, 10}, {2, 20}});
    NodeList b = listOf({{3, 300}, {2, 200}, {4, 400}});
    // The result holds a's entries in a's order, then b's entries whose ids are not in a, in b's
    // order: ids 1,2,3,4 with times 10,20,300,400, because node 2 keeps a's time of 20.
    NodeList m = a.merge(b);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m.ids(), (std::vector<NodeId>{node(1), node(2), node(3), node(4)}));
    EXPECT_EQ(m.times(), (std::vector<u64>{10, 20, 300, 400}));
    EXPECT_EQ(a.size(), 2u);  // inputs unchanged
    EXPECT_EQ(b.size(), 3u);

    NodeList self = a.merge(a);
    EXPECT_EQ(self.ids(), a.ids());
    EXPECT_EQ(self.times(), a.times());

    // The neighbour count of a node whose two views hold the same peer once each is 1.
    EXPECT_EQ(listOf({{5, 1}}).merge(listOf({{5, 2}})).size(), 1u);
}

TEST(StatManagerTest, SeriesKeepOnlyTheLatestSamples) {
    StatManager s;
    const size_t cap = SampleSeries<ValueSample>::Capacity;
    // With Capacity + 5 appends, the five oldest samples fall out: the first kept timeMs is 5 and
    // the last is cap + 4.
    for (u64 i = 0; i < cap + 5; ++i) s.servingQueue.append({i, i * 2});
    ASSERT_EQ(s.servingQueue.size(), cap);
    EXPECT_EQ(s.servingQueue.at(0).timeMs, 5u);          // the five oldest were dropped
    EXPECT_EQ(s.servingQueue.at(cap - 1).timeMs, cap + 4);  // the newest is last
    s.frames.append({1, 2, 3, 4});
    EXPECT_EQ(s.frames.size(), 1u);
    // lag is the fourth field of a frame sample.
    EXPECT_EQ(s.frames.at(0).lag, 4u);
    EXPECT_TRUE(s.missedChunks.empty());
}

}  // namespace
}  // namespace kestiv
