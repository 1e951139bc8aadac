/*
 * Splits text on a delimiter and checks or reads runs of decimal digits; splitHostPort uses split
 * and isAllDigits to divide one colon-separated address into host and port.
 */
#include "core/Strings.h"

namespace kestiv {

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    // Each match ends one piece and restarts the search past the delimiter, so "a::b" on ":" gives
    // "a", "" and "b".
    for (size_t at; (at = text.find(delimiter, start)) != std::string::npos; start = at + delimiter.size())
        pieces.push_back(text.substr(start, at - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

int findFirstNonDigit(const std::string& text) {
    size_t at = text.find_first_not_of("0123456789");
    return at == std::string::npos ? -1 : int(at);
}

bool isAllDigits(const std::string& text) { return !text.empty() && findFirstNonDigit(text) == -1; }

bool parseDecimal(const std::string& text, u64 max, u64& value) {
    if (!isAllDigits(text)) return false;
    u64 result = 0;
    for (char c : text) {
        const u64 digit = u64(c - '0');
        // Tests result * 10 + digit <= max without overflowing: with max 255 and text "256", 25 >
        // (255 - 6) / 10 = 24, so it fails.
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

int splitHostPort(std::string& host, std::string& port, const std::string& text) {
    const std::vector<std::string> pieces = split(text, ":");
    switch (pieces.size()) {
    case 0:
        return 0;
    case 1:
        if (isAllDigits(pieces[0]))
            port = pieces[0];
        else if (!pieces[0].empty())
            host = pieces[0];
        return 0;
    case 2:
        // The port is checked before either output is written, so a rejected text leaves both
        // unchanged.
        if (!pieces[1].empty() && !isAllDigits(pieces[1])) return 1;
        if (!pieces[0].empty()) host = pieces[0];
        if (!pieces[1].empty()) port = pieces[1];
        return 0;
    default:
        return 1;
    }
}

}  // namespace kestiv
