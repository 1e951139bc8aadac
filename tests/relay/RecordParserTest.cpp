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

// Any length the header can state passes: the parser streams payload bytes through as they come
// and holds none, so a record far beyond 1 MiB costs it nothing more than a small one.
TEST(RecordParserTest, PassesRecordsOfAnyLengthTheFormatAllows) {
    const std::string big(0x100000 + 1, 'z');
    Result r = feedPieces({frame(big), metadata(std::string(0x300000, 'm')), frame("next")});
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_TRUE(r.payload == big + std::string(0x300000, 'm') + "next");
    EXPECT_FALSE(r.inRecord);

    for (const std::string& header : {record(0x5000, "", 0, 0xFFFFFFFF), record(0x5001, "", 0xFFFFFFFF, 0)}) {
        RecordParser parser;
        std::string payload;
        ASSERT_EQ(parser.feed(reinterpret_cast<const uint8_t*>(header.data()), header.size(), payload), Status::Ok);
        const std::string piece(1500, 'p');
        for (int i = 0; i < 3000; ++i) {  // 4.5 MB of the announced 4 GiB
            payload.clear();
            ASSERT_EQ(parser.feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), payload), Status::Ok);
            ASSERT_EQ(payload, piece);  // every byte passed on at once, nothing kept back
        }
        EXPECT_TRUE(parser.inRecord());
    }
}

}  // namespace
}  // namespace kestiv::relay
