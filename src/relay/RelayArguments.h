// The relay helper's inputs: its command line, the source URL it names, and its time limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestiv::relay {

// A port in decimal digits only, 1 to 65535; nothing else (no sign, blank or suffix) is a port.
std::optional<uint16_t> parsePort(std::string_view text);

// The command line after the program name: the starter's control port, then the source URL.
struct RelayArguments {
    uint16_t controlPort = 0;
    std::string sourceUrl;

    // Null unless there are exactly two arguments and the first is a port.
    static std::optional<RelayArguments> parse(int argc, const char* const* argv);
};

// "http://", a dotted IPv4 address, ":", a port, "/video/" and the rest (path and query).
struct SourceUrl {
    std::string address;  // as written: only a dotted address can be connected to
    uint16_t port = 0;
    std::string rest;  // everything after "/video/"

    // Null when "http://", a ":" after it or a "/video/" after that is missing, when the port is
    // not one, or when the URL holds a byte below 0x21 or 0x7F (it would change the request).
    static std::optional<SourceUrl> parse(std::string_view url);

    // "GET /video/", the rest and " HTTP/1.0\r\n\r\n": the whole upstream request.
    std::string request() const;
};

// How long the helper waits, in milliseconds: for the player's connection, for an upstream
// connect (and the announcement's), and for any further progress on a connection.
struct TimeLimits {
    int acceptMs = 15000;
    int connectMs = 15000;
    int idleMs = 30000;

    // For tests only: KST_HFAX_TEST_TIMEOUTS="accept,connect,idle" in milliseconds replaces the
    // defaults; a value that is not a positive number of milliseconds keeps its default.
    static TimeLimits fromEnvironment();
    static TimeLimits fromText(std::string_view text);
};

}  // namespace kestiv::relay
