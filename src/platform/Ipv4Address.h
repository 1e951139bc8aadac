// Ipv4Address: the one reader of an IPv4 address written as text.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestiv {

// Reads an IPv4 address in the forms the standard dotted-quad conversion takes: one to four
// numbers separated by dots ("10.1.2.3", "127.1"), each decimal, octal (leading 0) or hex (0x),
// the last filling the remaining bytes. `hostOrder` receives the address in host byte order.
// False (`hostOrder` unchanged) for anything else: a name, an empty text, a blank or other
// character around the numbers, or 255.255.255.255, which that conversion cannot tell from a
// failure and which no caller may connect to.
bool parseIpv4Address(std::string_view text, std::uint32_t& hostOrder);

}  // namespace kestiv
