/*
 * Keeps two lookup tables, component name to id and id to name, filled once from one static row
 * list when the single instance is built. It answers whether a level is enabled by testing a
 * per-component bit mask under the mutex.
 */
#include "core/Logger.h"

namespace kestiv {

namespace {

struct ComponentRow {
    const char* name;
    LogComponent id;
};

using enum LogComponent;
constexpr ComponentRow Components[] = {
    {"REACTOR", REACTOR},         {"FRAMEWORK", FRAMEWORK},      {"CLIENT", CLIENT},
    {"BROWSER_PLUGIN", BROWSER_PLUGIN}, {"SERVER", SERVER},      {"CONTROL", CONTROL},
    {"MPEG_STREAMER", MPEG_STREAMER},   {"HTTP", HTTP},          {"NETWORK", NETWORK},
    {"NATT", NATT},               {"SCAMP", SCAMP},              {"DONET", DONET},
};

}  // namespace

Logger* Logger::instance() {
    static Logger logger;
    return &logger;
}

Logger::Logger() { registerComponents(); }

void Logger::registerComponents() {
    for (const ComponentRow& row : Components) ids_[row.name] = int(row.id);
    for (const ComponentRow& row : Components) names_[int(row.id)] = row.name;
}

bool Logger::enabled(LogComponent component, u16 level) const {
    Guard<ThreadMutex> lock(mutex_);
    auto it = masks_.find(int(component));
    // A level such as 0x6 needs both bits 0x2 and 0x4 set in the mask. Level 0 gives false, and so
    // does a component without a mask entry.
    return it != masks_.end() && (it->second & level) == level && level != 0;
}

int Logger::componentId(const std::string& name) const {
    auto it = ids_.find(name);
    return it == ids_.end() ? -1 : it->second;
}

std::string Logger::componentName(int id) const {
    auto it = names_.find(id);
    return it == names_.end() ? std::string() : it->second;
}

}  // namespace kestiv
