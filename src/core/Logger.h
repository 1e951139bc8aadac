// Logger: the process-wide registry of logging components and their enabled levels.
#pragma once

#include <map>
#include <string>

#include "core/ThreadMutex.h"
#include "core/Types.h"

namespace kestiv {

// The named components and their ids.
enum class LogComponent {
    REACTOR = 0,
    FRAMEWORK = 1,
    CLIENT = 2,
    BROWSER_PLUGIN = 3,
    SERVER = 4,
    CONTROL = 5,
    MPEG_STREAMER = 6,
    HTTP = 7,
    NETWORK = 8,
    NATT = 9,
    SCAMP = 10,
    DONET = 11,
};

class Logger {
public:
    // The registry, created on first use. Safe to call from any thread.
    static Logger* instance();

    // True when `component`'s mask has every bit of `level` set. No mask is ever filled,
    // so this is false for every component as things stand.
    bool enabled(LogComponent component, u16 level) const;

    // A component's id by name, -1 when unknown; its name by id, "" when unknown.
    int componentId(const std::string& name) const;
    std::string componentName(int id) const;

private:
    Logger();
    void registerComponents();

    std::map<int, u16> masks_;  // nothing fills these
    std::map<std::string, int> ids_;
    std::map<int, std::string> names_;
    mutable ThreadMutex mutex_;
};

}  // namespace kestiv
