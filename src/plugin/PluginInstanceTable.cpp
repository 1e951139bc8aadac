/*
 * Keeps every live core in a fixed array of 1000 slots and owns them, because remove deletes the
 * core it clears. Lookups by serial, counting and the stop-all sweep scan every slot in order.
 * startEngine serializes engine starts under a static lock and starts one only after every core's
 * engine has stopped.
 */
#include "plugin/PluginInstanceTable.h"

#include "core/ThreadMutex.h"
#include "plugin/KestivPluginCore.h"

PluginInstanceTable& PluginInstanceTable::instance() {
    // The function-local lock guards only the first creation; every later call returns the same
    // table.
    static kestiv::ThreadMutex lock;
    static PluginInstanceTable* table = nullptr;
    kestiv::Guard<kestiv::ThreadMutex> hold(lock);
    if (!table) table = new PluginInstanceTable;
    return *table;
}

bool PluginInstanceTable::hasRoom() const {
    for (KestivPluginCore* core : slots)
        if (!core) return true;
    return false;
}

bool PluginInstanceTable::add(KestivPluginCore* core) {
    for (KestivPluginCore*& slot : slots) {
        if (!slot) {
            slot = core;
            return true;
        }
    }
    return false;
}

void PluginInstanceTable::remove(KestivPluginCore* core) {
    if (!core) return;
    for (KestivPluginCore*& slot : slots) {
        if (slot == core) {
            slot = nullptr;
            // Deleting waits for the core's worker thread and engine teardown, so this can block.
            delete core;
            return;
        }
    }
}

KestivPluginCore* PluginInstanceTable::find(kestiv::u64 serial) const {
    for (KestivPluginCore* core : slots)
        if (core && core->serial() == serial) return core;
    return nullptr;
}

int PluginInstanceTable::count() const {
    int n = 0;
    for (KestivPluginCore* core : slots) n += core != nullptr;
    return n;
}

bool PluginInstanceTable::stopAll() {
    bool stopped = true;
    for (KestivPluginCore* core : slots)
        if (core && !core->stopAndWait()) stopped = false;
    return stopped;
}

std::string PluginInstanceTable::startEngine(KestivPluginCore& core) {
    static kestiv::ThreadMutex startLock;
    kestiv::Guard<kestiv::ThreadMutex> hold(startLock);
    // If any core timed out, no engine starts and the caller gets "".
    if (!stopAll()) return "";
    return core.startEngine();
}
