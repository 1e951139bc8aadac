/*
 * Checks the relay's argument parsing. A port is accepted only as plain digits from 1 to 65535. A
 * command line must be exactly a program name, a port and a source URL. A source URL must be http
 * with an explicit port and a "/video/" path, and is rebuilt into an HTTP/1.0 request. Time limits
 * are parsed from comma-separated milliseconds, and defaults are kept for unusable fields.
 */
#include "relay/RelayArguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestiv::relay {
namespace {

// Leading zeros are accepted ("080" gives 80). Any sign, blank or trailing non-digit rejects the
// whole text, as does a value outside 1..65535.
TEST(RelayArgumentsTest, PortIsDigitsFrom1To65535) {
    const struct {
        const char* text;
        int port;  // 0: not a port
    } cases[] = {{"1", 1}, {"65535", 65535}, {"080", 80}, {"0", 0}, {"65536", 0}, {"4294967377", 0},
                 {"", 0}, {"+80", 0}, {"-1", 0}, {" 80", 0}, {"80 ", 0}, {"80x", 0}};
    for (const auto& c : cases) {
        std::optional<uint16_t> port = parsePort(c.text);
        EXPECT_EQ(port.value_or(0), c.port) << '"' << c.text << '"';
    }
}

TEST(RelayArgumentsTest, CommandLineIsAPortAndAUrl) {
    const char* good[] = {"kst_hfax", "5000", "http://127.0.0.1:80/video/a"};
    // The count works like argc, with argv[0] as the program name, so the valid count is exactly
    // 3. Counts of 1, 2 or 4 are all rejected below.
    std::optional<RelayArguments> a = RelayArguments::parse(3, good);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->controlPort, 5000);
    EXPECT_EQ(a->sourceUrl, "http://127.0.0.1:80/video/a");
    const char* zero[] = {"kst_hfax", "0", "http://x"};
    const char* extra[] = {"kst_hfax", "5000", "http://x", "y"};
    // A port of 0 fails the command line the same way it fails parsePort.
    EXPECT_FALSE(RelayArguments::parse(3, zero));
    EXPECT_FALSE(RelayArguments::parse(2, good));
    EXPECT_FALSE(RelayArguments::parse(1, good));
    EXPECT_FALSE(RelayArguments::parse(4, extra));
}

TEST(RelayArgumentsTest, SourceUrl) {
    // rest is everything after the first "/video/", so a later "/video/" inside the query stays in
    // rest. request() puts the "/video/" prefix back and ends with an empty header block.
    std::optional<SourceUrl> url = SourceUrl::parse("http://10.1.2.3:8080/video/ch1/live?x=1&y=/video/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->address, "10.1.2.3");
    EXPECT_EQ(url->port, 8080);
    EXPECT_EQ(url->rest, "ch1/live?x=1&y=/video/");
    EXPECT_EQ(url->request(), "GET /video/ch1/live?x=1&y=/video/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(SourceUrl::parse("http://host.example:1/video/")->address, "host.example");  // fails at connect

    // Each entry must be rejected. Blanks, CR/LF and other control bytes are refused because they
    // would corrupt the request line built from rest.
    const char* bad[] = {
        "127.0.0.1:80/video/a",            // no scheme
        "http://127.0.0.1/video/a",        // no port
        "http://127.0.0.1:80/audio/a",     // no /video/
        "http://127.0.0.1/video/:80",      // ":" only after /video/... and no /video/ after it
        "http://127.0.0.1:0/video/a",      // port 0
        "http://127.0.0.1:65536/video/a",  // port out of range
        "http://127.0.0.1:8x/video/a",     // not a number
        "http://127.0.0.1:80/video/a b",   // a blank would end the request line
        "http://127.0.0.1:80/video/a\r\nHost: x",
        "http://127.0.0.1:80/video/a\x7f",
        "http://127.0.0.1:80/video/a\x01",
    };
    for (const char* text : bad) EXPECT_FALSE(SourceUrl::parse(text)) << text;
}

// The defaults are 15 s to accept, 15 s to connect and 30 s idle. fromText reads accept, connect
// and idle in that order, in milliseconds.
TEST(RelayArgumentsTest, TestTimeLimits) {
    const TimeLimits defaults;
    EXPECT_EQ(defaults.acceptMs, 15000);
    EXPECT_EQ(defaults.connectMs, 15000);
    EXPECT_EQ(defaults.idleMs, 30000);
    const TimeLimits all = TimeLimits::fromText("100,200,300");
    EXPECT_EQ(all.acceptMs, 100);
    EXPECT_EQ(all.connectMs, 200);
    EXPECT_EQ(all.idleMs, 300);
    // An empty field, a zero and text starting with a non-digit each count as unusable.
    const TimeLimits some = TimeLimits::fromText(",0,x7");  // unusable values keep their defaults
    EXPECT_EQ(some.acceptMs, 15000);
    EXPECT_EQ(some.connectMs, 15000);
    EXPECT_EQ(some.idleMs, 30000);
}

}  // namespace
}  // namespace kestiv::relay
