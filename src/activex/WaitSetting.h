// A wait of the control that tests may shorten through a setting of the environment.
#pragma once

#include <chrono>

// The setting `name` as a number of milliseconds, 1 to 600000; `standard` when it is not set or
// holds anything else.
std::chrono::milliseconds waitSetting(const char* name, std::chrono::milliseconds standard);
