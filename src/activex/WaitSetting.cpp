/*
 * Reads a millisecond wait from the environment, falling back to `standard` otherwise.
 */
#include "activex/WaitSetting.h"

#include <cstdlib>

std::chrono::milliseconds waitSetting(const char* name, std::chrono::milliseconds standard) {
    const char* setting = std::getenv(name);
    if (!setting) return standard;
    char* end = nullptr;
    const long ms = std::strtol(setting, &end, 10);
    // "250" gives 250 ms; "", "25ms", "0" and "700000" give `standard`.
    return *setting && !*end && ms > 0 && ms <= 600000 ? std::chrono::milliseconds(ms) : standard;
}
