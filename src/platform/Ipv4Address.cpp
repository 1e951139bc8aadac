/*
 * Parses dotted IPv4 text. readNumber reads one number in the base its prefix picks.
 * parseIpv4Address collects up to four dot-separated numbers, packs all but the last into the top
 * bytes, and lets the last one fill the bytes that remain.
 */
#include "platform/Ipv4Address.h"

namespace kestiv {

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 is at least every base used, so any non-digit ends the number.
    return 99;
}

// Reads one number at `at` (decimal, 0-prefixed octal or 0x-prefixed hex), at most 2^32-1.
bool readNumber(std::string_view text, size_t& at, std::uint64_t& value) {
    unsigned base = 10;
    // A lone "0" reads in octal as zero. "0x" with no hex digit after it fails, because start is
    // set past the prefix.
    if (at < text.size() && text[at] == '0') {
        base = 8;
        if (at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
            base = 16;
            at += 2;
        }
    }
    const size_t start = at;
    value = 0;
    for (; at < text.size(); ++at) {
        const int digit = digitValue(text[at]);
        if (digit >= int(base)) break;
        value = value * base + unsigned(digit);
        // This is checked after every digit, so the value stays within 32 bits before the next
        // multiply and cannot overflow 64 bits.
        if (value > 0xFFFFFFFFu) return false;
    }
    return at > start;
}

}  // namespace

bool parseIpv4Address(std::string_view text, std::uint32_t& hostOrder) {
    std::uint64_t parts[4];
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        // A fifth number, an empty part (as in "1..2" or a trailing dot) or a text with no digits
        // fails here.
        if (count == 4 || !readNumber(text, at, parts[count])) return false;
        ++count;
        if (at == text.size()) break;
        if (text[at] != '.') return false;
        ++at;
    }
    // The last number fills the bytes the earlier ones leave.
    std::uint64_t address = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xFF) return false;
        address |= parts[i] << (24 - 8 * i);
    }
    // For "127.1", count is 2: 127 goes to bits 24-31 and the last part gets 24 bits; 1 fits,
    // giving 0x7F000001.
    const unsigned lastBits = unsigned(32 - 8 * (count - 1));
    // With one part, lastBits is 32 and the check is skipped, since readNumber already holds that
    // value within 32 bits.
    if (lastBits < 32 && parts[count - 1] >> lastBits != 0) return false;
    address |= parts[count - 1];
    if (address == 0xFFFFFFFFu) return false;
    hostOrder = std::uint32_t(address);
    return true;
}

}  // namespace kestiv
