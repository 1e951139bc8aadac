// Tests of the node id text parser.
#include <gtest/gtest.h>

#include <ostream>

#include "net/NodeIdText.h"

namespace kestiv {
namespace {

// expected is checked only when ok; failing cases leave it default.
struct Case {
    const char* text;
    bool startValid;
    bool ok;
    NodeId expected;  // when ok
};

// gtest uses this to show a case in failure messages, marking cases that start from a valid id.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << (c.startValid ? "\" on a valid id" : "\""); }

const NodeId Start(0x0A000001, 1, 2);

class ParseNodeIdTest : public ::testing::TestWithParam<Case> {};

// When parsing fails, the id must keep its validity and address, whether it began valid or not.
TEST_P(ParseNodeIdTest, ParsesOrLeavesTheIdAlone) {
    const Case& c = GetParam();
    NodeId id = c.startValid ? Start : NodeId();
    const NodeId before = id;
    EXPECT_EQ(parseNodeId(id, c.text), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(id, c.expected) << c.text;
        EXPECT_TRUE(id.valid);
    } else {
        EXPECT_EQ(id.valid, before.valid) << c.text;
        EXPECT_EQ(id.ip, before.ip) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseNodeIdTest,
    ::testing::Values(Case{"10.0.0.1:100,200", false, true, NodeId(0x0A000001, 100, 200)},
                      Case{"10.0.0.1", false, true, NodeId(0x0A000001, 0, 0)},
                      Case{"100,200", false, true, NodeId(0, 100, 200)},
                      Case{"", false, false, {}}, Case{":", false, false, {}}, Case{"10.0.0.1:", false, false, {}},
                      Case{":5,6", false, false, {}}, Case{"10.0.0.1:100", false, false, {}},
                      Case{"a:b:c", false, false, {}}, Case{"10.0.0.1:1,2,3", false, false, {}},
                      Case{"10.0.0.1:1,", false, false, {}}, Case{"10.0.0.1:1,x", false, false, {}},
                      Case{"10.0.0.1:-1,2", false, false, {}},
                      Case{":5,6", true, true, NodeId(0x0A000001, 5, 6)},
                      Case{"10.0.0.9:", true, true, NodeId(0x0A000009, 1, 2)},
                      Case{"", true, true, Start}, Case{":", true, true, Start},
                      Case{"nohost", false, true, NodeId(0xFFFFFFFF, 0, 0)},
                      // Ports wrap modulo 65536, however many digits.
                      Case{"1.2.3.4:65536,65537", false, true, NodeId(0x01020304, 0, 1)},
                      Case{"1.2.3.4:99999999999999999999,7", false, true, NodeId(0x01020304, 0xFFFF, 7)}));

}  // namespace
}  // namespace kestiv
