// Address-and-port texts: one reader for URLs, command arguments and every other caller.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "core/Ipv4HostPort.h"
#include "core/Types.h"

namespace kestiv {
namespace {

// Each case parses text with an optional default port into a sockaddr_in and, where requested, the
// host text; every accepted case names 10.0.0.2.
TEST(Ipv4HostPort, DefaultPortRequiredPortAndWrapping) {
    struct Case {
        const char* text;
        const char* defaultPort;
        bool ok;
        const char* host;
        u16 port;
    };
    // A port above 65535 is accepted and wraps modulo 65536: 70000 becomes 4464.
    for (const Case& c : {Case{"10.0.0.2:8080", "", true, "10.0.0.2", 8080},
                          Case{"10.0.0.2", "80", true, "10.0.0.2", 80},
                          Case{"10.0.0.2:", "80", true, "10.0.0.2", 80},
                          Case{"10.0.0.2:70000", "", true, "10.0.0.2", 70000 % 65536},
                          Case{"8080", "", false, "", 0},  // a port alone names no address
                          Case{"10.0.0.2", "", false, "", 0}, Case{"10.0.0.2:", "", false, "", 0},
                          Case{":80", "", false, "", 0}, Case{"name:80", "", false, "", 0},
                          Case{"10.0.0.2:8a", "", false, "", 0}, Case{"10.0.0.2:-1", "", false, "", 0},
                          Case{"10.0.0.2:1:2", "", false, "", 0}, Case{"255.255.255.255:80", "", false, "", 0}}) {
        SCOPED_TRACE(c.text);
        sockaddr_in out{};
        // Sentinel values: a refused text must leave both the port and the host string as they
        // were.
        out.sin_port = 7;
        std::string host = "unchanged";
        ASSERT_EQ(parseIpv4HostPort(c.text, c.defaultPort, out, &host), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out.sin_port, 7);
            EXPECT_EQ(host, "unchanged");
            continue;
        }
        EXPECT_EQ(out.sin_family, AF_INET);
        EXPECT_EQ(out.sin_addr.s_addr, htonl(0x0A000002));
        EXPECT_EQ(ntohs(out.sin_port), c.port);
        EXPECT_EQ(host, c.host);
    }
    sockaddr_in out{};
    // A 45-digit port, far beyond any integer type, still parses.
    ASSERT_TRUE(parseIpv4HostPort("10.0.0.2:" + std::string(40, '9') + "65543", "", out));
    // Taken digit by digit modulo 65536: no digit count overflows.
    u32 expected = 0;
    for (char c : std::string(40, '9') + "65543") expected = (expected * 10 + u32(c - '0')) % 65536;
    EXPECT_EQ(ntohs(out.sin_port), expected);
}

}  // namespace
}  // namespace kestiv
