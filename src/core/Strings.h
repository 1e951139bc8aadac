// String helpers for request lines, node addresses and URLs.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

namespace kestiv {

// The pieces between occurrences of `delimiter`, empty pieces kept (a trailing delimiter yields a
// final empty piece). An empty text gives no pieces; an empty delimiter gives the whole text.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

// Index of the first character that is not one of "0123456789"; -1 when none (or empty text).
int findFirstNonDigit(const std::string& text);

// True when the text is not empty and holds only the digits 0-9.
bool isAllDigits(const std::string& text);

// A non-empty run of decimal digits whose value does not exceed `max`, read digit by digit
// (no overflow whatever its length). `value` is unchanged on failure.
bool parseDecimal(const std::string& text, u64 max, u64& value);

// Splits "host:port", "host", "port", "host:" or ":port". Each output keeps its previous value
// where its piece is empty or absent (callers preset a default port). Returns 0 on success, 1 when
// the port is not all digits or the text has more than one colon (outputs then unchanged).
int splitHostPort(std::string& host, std::string& port, const std::string& text);

}  // namespace kestiv
