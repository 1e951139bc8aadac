#include "relay/RecordParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestiv::relay {
namespace {

using Status = RecordParser::Status;

void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// A record whose header carries `at6` and `at12` where the two types keep their lengths; every
// other header byte is filler that must never reach the player.
std::string record(uint16_t type, const std::string& payload, uint32_t at6, uint32_t at12) {
    std::string header(RecordParser::HeaderSize, '\xEE');
    header[0] = char(type >> 8);
    header[1] = char(type);
    put32(header, 6, at6);
    put32(header, 12, at12);
    return header + payload;
}
std::string frame(const std::string& payload) { return record(0x5000, payload, 0xFFFFFFFF, uint32_t(payload.size())); }
std::string metadata(const std::string& payload) { return record(0x5001, payload, uint32_t(payload.size()), 0xFFFFFFFF); }

struct Result {
    Status status = Status::Ok;
    std::string payload;
    bool inRecord = false;
};

Result feedPieces(const std::vector<std::string>& pieces) {
    RecordParser parser;
    Result r;
    for (const std::string& p : pieces) {
        r.status = parser.feed(reinterpret_cast<const uint8_t*>(p.data()), p.size(), r.payload);
    }
    r.inRecord = parser.inRecord();
    return r;
}

TEST(RecordParserTest, PassesOnlyPayloadsInEverySplit) {
    const std::string stream = metadata("META") + frame(std::string(300, 'a')) + frame("") + frame("bc") +
                               metadata("") + frame(std::string(1, 'd'));
    const std::string expected = "META" + std::string(300, 'a') + "bc" + "d";
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Result r = feedPieces({stream.substr(0, cut), stream.substr(cut)});
        ASSERT_EQ(r.status, Status::Ok) << cut;
        ASSERT_EQ(r.payload, expected) << "cut at " << cut;
        ASSERT_FALSE(r.inRecord);
    }
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(feedPieces(bytes).payload, expected);
}

TEST(RecordParserTest, PayloadBytesPassAsTheyArrive) {
    const std::string stream = frame("0123456789");
    Result r = feedPieces({stream.substr(0, RecordParser::HeaderSize + 4)});
    EXPECT_EQ(r.payload, "0123");
    EXPECT_TRUE(r.inRecord);  // a stream that ends here ends inside a record
    EXPECT_TRUE(feedPieces({stream.substr(0, 10)}).inRecord);
}

TEST(RecordParserTest, StopsAtARecordNoReaderAccepts) {
    struct Case {
        const char* name;
        std::string bad;
        Status status;
    } cases[] = {
        {"other type", record(0x5002, "", 0, 0), Status::BadType},
        {"type 0", record(0x0000, "", 0, 0), Status::BadType},
        {"frame beyond 1 MiB", record(0x5000, "", 0, 0x100001), Status::TooLong},
        {"metadata beyond 1 MiB", record(0x5001, "", 0xFFFFFFFF, 0), Status::TooLong},
    };
    for (const Case& c : cases) {
        const std::string stream = frame("first") + c.bad + frame("never");
        for (size_t cut = 0; cut <= stream.size(); ++cut) {
            Result r = feedPieces({stream.substr(0, cut), stream.substr(cut), frame("later")});
            ASSERT_EQ(r.status, c.status) << c.name << " cut at " << cut;
            ASSERT_EQ(r.payload, "first") << c.name << " cut at " << cut;
        }
    }
}

TEST(RecordParserTest, AcceptsExactlyOneMebibyte) {
    const std::string header = record(0x5000, "", 0, 0x100000);
    Result r = feedPieces({header, std::string(0x100000, 'z'), frame("next")});
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.payload, std::string(0x100000, 'z') + "next");
}

}  // namespace
}  // namespace kestiv::relay
