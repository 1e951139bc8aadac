/*
 * Keeps a fixed table of engines for the whole process. instance() creates it lazily under
 * creationLock, and UnloadRelease frees it at module unload only when no slot is used. add and
 * remove scan the slots, taking tableLock once per slot. stopAll asks each engine to stop, then
 * waits, with tableLock released between checks, until the owning control's worker has removed it.
 */
#include "activex/CoreInstanceTable.h"

#include "platform/Clock.h"

using kestiv::Control;
using kestiv::Guard;
using kestiv::Ptr;
using kestiv::ThreadMutex;

namespace {
// The only table of the process; set by instance() and cleared only by UnloadRelease.
CoreInstanceTable* table = nullptr;
}  // namespace

CoreInstanceTable& CoreInstanceTable::instance() {
    Guard<ThreadMutex> guard(creationLock);
    if (!table) table = new CoreInstanceTable;
    return *table;
}

CoreInstanceTable::UnloadRelease::~UnloadRelease() {
    Guard<ThreadMutex> guard(creationLock);
    if (!table || table->size() != 0) return;  // an engine still there keeps the table
    delete table;
    table = nullptr;
}

Ptr<Control> CoreInstanceTable::add(int argc, char** argv) {
    for (Ptr<Control>& slot : slots_) {
        // The lock is taken for one slot at a time, not over the whole scan.
        Guard<ThreadMutex> guard(tableLock);
        if (slot) continue;
        slot = Control::create(argc, argv, true);
        return slot;
    }
    // Reached only when all slotCount (1000) slots hold an engine.
    return nullptr;
}

void CoreInstanceTable::remove(Control* engine) {
    for (Ptr<Control>& slot : slots_) {
        Guard<ThreadMutex> guard(tableLock);
        if (slot.get() != engine) continue;
        slot.reset();  // the engine's teardown runs here when this was its last reference
        return;
    }
}

bool CoreInstanceTable::stopAll(std::chrono::milliseconds limit) {
    // One deadline covers all slots. For example, with a 30 s limit, an engine that takes 25 s to
    // go leaves 5 s for all the rest.
    const auto deadline = kestiv::SteadyClock::now() + limit;
    for (Ptr<Control>& slot : slots_) {
        {
            Guard<ThreadMutex> guard(tableLock);
            if (!slot) continue;
            slot->unsubscribe();
            slot->stop();
        }
        for (;;) {
            {
                Guard<ThreadMutex> guard(tableLock);
                // The slot is emptied by the owning worker's remove once the engine's run has
                // returned.
                if (!slot) break;
            }
            // On timeout the engines in later slots are not stopped.
            if (kestiv::SteadyClock::now() >= deadline) return false;
            kestiv::sleepMicros(100000);
        }
    }
    return true;
}

int CoreInstanceTable::size() {
    int n = 0;
    for (Ptr<Control>& slot : slots_) {
        Guard<ThreadMutex> guard(tableLock);
        n += slot ? 1 : 0;
    }
    return n;
}
