// PluginInstanceTable: the process-wide table of the plug-in's cores, one slot per embedded
// element, so that one element can reach every core of the process.
#pragma once

#include <string>

#include "core/Types.h"

class KestivPluginCore;

// Made on first use and never freed. Browser thread only, apart from its creation.
class PluginInstanceTable {
public:
    static constexpr int Slots = 1000;

    static PluginInstanceTable& instance();

    // True when a slot is free.
    bool hasRoom() const;
    // Stores `core` in the first free slot; false when all are taken.
    bool add(KestivPluginCore* core);
    // Clears the slot holding `core` and destroys it; a core not in the table is left alone.
    void remove(KestivPluginCore* core);
    // The core with `serial`, null when none in the table has it.
    KestivPluginCore* find(kestiv::u64 serial) const;
    // Cores in the table.
    int count() const;
    // stopAndWait on every core, in slot order; false when one of them timed out.
    bool stopAll();
    // Stops every engine of the process, then starts `core`'s: at most one engine runs at a time.
    // Holds a process-wide lock throughout. The engine's local URL, or "" (see startEngine).
    std::string startEngine(KestivPluginCore& core);

private:
    PluginInstanceTable() = default;

    KestivPluginCore* slots[Slots] = {};
};
