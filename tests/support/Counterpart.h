// Counterpart: one of the Python test-bed counterparts, run as a child process.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "core/TimeValue.h"

namespace kestiv::test {

// Runs "python3 -m testbed.<module> <args>" with the test bed on its path and reads the
// key=value line with which every counterpart announces what it bound. Stopped (SIGTERM, then
// waited for) on destruction.
class Counterpart {
public:
    Counterpart(const std::string& module, const std::vector<std::string>& args);
    ~Counterpart();
    Counterpart(const Counterpart&) = delete;
    Counterpart& operator=(const Counterpart&) = delete;

    // Waits for the announcement; false when the process ended or said nothing in time.
    bool started(TimeValue limit = TimeValue::fromSeconds(30));
    // A value of the announcement ("" when absent).
    std::string value(const std::string& key) const;
    // What the process wrote before its announcement and after, up to now (for failure messages).
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::map<std::string, std::string> values_;
};

}  // namespace kestiv::test
