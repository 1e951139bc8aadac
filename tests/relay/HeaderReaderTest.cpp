/*
 * Checks that HeaderReader consumes input only up to and including a terminator, and reports
 * Complete, Incomplete or TooLong against a byte bound. The first test splits one input at every
 * position into two feeds. The second feeds one byte at a time against a 16-byte bound.
 */
#include "relay/HeaderReader.h"

#include <gtest/gtest.h>

#include <string>

namespace kestiv::relay {
namespace {

using State = HeaderReader::State;

TEST(HeaderReaderTest, FindsTheTerminatorInEverySplitAndLeavesTheRest) {
    const std::string header = "HTTP/1.0 404 Not Found\r\nX: \r\n\r\n";
    // The trailing bytes hold the terminator again, so a reader that kept consuming past the first
    // one would take them.
    const std::string input = header + "\x50\x00body\r\n\r\n";
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        HeaderReader reader("\r\n\r\n", 16384);
        const size_t first = reader.feed(input.data(), cut);
        // The second feed starts at input + first, so bytes the first feed left unconsumed are
        // offered again. For example, at cut 0 the first feed takes nothing.
        const size_t second = reader.feed(input.data() + first, input.size() - first);
        ASSERT_EQ(reader.state(), State::Complete) << cut;
        ASSERT_EQ(reader.text(), header) << cut;
        ASSERT_EQ(first + second, header.size()) << cut;  // the body's bytes are not taken
    }
}

// 14 'a' plus "\r\n" is 16 bytes, which fits. 15 'a' plus "\r" is also 16 bytes but holds no
// terminator, so the bound is already spent and the result is TooLong.
TEST(HeaderReaderTest, BoundCountsTheTerminator) {
    struct Case {
        std::string input;
        State state;
    } cases[] = {
        {std::string(14, 'a') + "\r\n", State::Complete},  // exactly 16 bytes
        {std::string(15, 'a') + "\r\n", State::TooLong},
        {std::string(15, 'a') + "\r", State::TooLong},
        {std::string(14, 'a'), State::Incomplete},
    };
    for (const Case& c : cases) {
        HeaderReader reader("\r\n", 16);
        for (char ch : c.input) reader.feed(&ch, 1);
        EXPECT_EQ(reader.state(), c.state) << c.input;
        EXPECT_LE(reader.text().size(), 16u);
        // A finished reader, whether Complete or TooLong, takes no more bytes. An Incomplete one
        // holding 14 bytes still takes both bytes of "\r\n".
        EXPECT_EQ(reader.feed("\r\n", 2), c.state == State::Incomplete ? 2u : 0u);
    }
}

}  // namespace
}  // namespace kestiv::relay
