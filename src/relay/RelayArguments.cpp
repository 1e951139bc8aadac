/*
 * Parses the helper's command line, the upstream URL and the test time limits. Each parser gives
 * nullopt, or keeps a default, on bad input instead of throwing. parseNumber serves both ports and
 * limits and rejects a value as soon as it passes its maximum.
 */
#include "relay/RelayArguments.h"

#include <cstdlib>

namespace kestiv::relay {

namespace {

// A decimal number of at most `max`, digits only.
std::optional<uint32_t> parseNumber(std::string_view text, uint32_t max) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
        // The check after every digit keeps the value from overflowing, since with a maximum of at
        // most 3600000 the next value*10+9 stays far below 2^32. For example, "65536" is rejected
        // at its last digit.
        if (value > max) return std::nullopt;
    }
    return value;
}

bool hasControlOrBlank(std::string_view text) {
    for (unsigned char c : text) {
        // Space is 0x20, so blanks are refused along with control bytes and DEL.
        if (c < 0x21 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

std::optional<uint16_t> parsePort(std::string_view text) {
    std::optional<uint32_t> value = parseNumber(text, 65535);
    if (!value || *value == 0) return std::nullopt;
    return uint16_t(*value);
}

std::optional<RelayArguments> RelayArguments::parse(int argc, const char* const* argv) {
    if (argc != 3) return std::nullopt;
    std::optional<uint16_t> port = parsePort(argv[1]);
    if (!port) return std::nullopt;
    return RelayArguments{*port, argv[2]};
}

std::optional<SourceUrl> SourceUrl::parse(std::string_view url) {
    static constexpr std::string_view scheme = "http://";
    static constexpr std::string_view video = "/video/";
    if (hasControlOrBlank(url)) return std::nullopt;
    const size_t schemeAt = url.find(scheme);
    if (schemeAt == std::string_view::npos) return std::nullopt;
    const size_t hostAt = schemeAt + scheme.size();
    // This is the first colon after the host, so the address part can hold no colon.
    const size_t colon = url.find(':', hostAt);
    if (colon == std::string_view::npos) return std::nullopt;
    const size_t videoAt = url.find(video, colon + 1);
    if (videoAt == std::string_view::npos) return std::nullopt;
    std::optional<uint16_t> port = parsePort(url.substr(colon + 1, videoAt - colon - 1));
    if (!port) return std::nullopt;
    return SourceUrl{std::string(url.substr(hostAt, colon - hostAt)), *port,
                     std::string(url.substr(videoAt + video.size()))};
}

std::string SourceUrl::request() const {
    return "GET /video/" + rest + " HTTP/1.0\r\n\r\n";
}

TimeLimits TimeLimits::fromEnvironment() {
    const char* text = std::getenv("KST_HFAX_TEST_TIMEOUTS");
    return text ? fromText(text) : TimeLimits{};
}

TimeLimits TimeLimits::fromText(std::string_view text) {
    TimeLimits limits;
    int* fields[] = {&limits.acceptMs, &limits.connectMs, &limits.idleMs};
    for (int* field : fields) {
        const size_t comma = text.find(',');
        // substr with npos takes the whole remainder. A zero value, a value over 3600000 or a
        // non-number keeps that field's default, so "100,,200" sets accept to 100 and idle to 200.
        std::optional<uint32_t> ms = parseNumber(text.substr(0, comma), 3600000);
        if (ms && *ms > 0) *field = int(*ms);
        // With fewer than three values the remaining fields keep their defaults. Text after the
        // third value is never read.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return limits;
}

}  // namespace kestiv::relay
