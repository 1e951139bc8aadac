// CoreInstanceTable: every engine of the process, so that a new start can stop all others first.
#pragma once

#include <chrono>

#include "core/Ptr.h"
#include "core/ThreadMutex.h"
#include "engine/Control.h"

// Lock order: a control's engine lock before the table's lock; the creation lock is taken alone.
// Reference counts of engines are not atomic: every change of an engine's count happens under
// the engine lock of the control that owns it (add and remove are called with it held, and
// stopAll copies no references).
class CoreInstanceTable {
public:
    static constexpr int slotCount = 1000;

    // The process's table: created on first use under `creationLock`. It lives as long as the
    // module: only the module's unload frees it, and only when no engine is left in it.
    static CoreInstanceTable& instance();
    // Guards the table's creation; one of the module's statics.
    static kestiv::ThreadMutex creationLock;

    // Placed among the module's statics after `creationLock`: frees an empty table when the
    // module is unloaded, so that loading and unloading the module again loses nothing.
    struct UnloadRelease {
        UnloadRelease() = default;
        ~UnloadRelease();
        UnloadRelease(const UnloadRelease&) = delete;
        UnloadRelease& operator=(const UnloadRelease&) = delete;
    };

    // Creates an engine with Control::create (unknown options ignored) in the first empty slot
    // and returns it; null, with nothing created, when every slot holds one. What create throws
    // passes on, and the slot stays empty.
    kestiv::Ptr<kestiv::Control> add(int argc, char** argv);
    // Releases the slot's reference to `engine` (so the engine's teardown runs here when that was
    // the last) and only then empties the slot. An engine not in the table is left alone.
    void remove(kestiv::Control* engine);
    // Unsubscribes every engine's player output and clears its running flag, then waits, polling
    // every 100 ms and holding no other lock, until each one's slot is empty. False when `limit`
    // passed first.
    bool stopAll(std::chrono::milliseconds limit);
    // How many slots hold an engine.
    int size();

private:
    CoreInstanceTable() = default;

    kestiv::Ptr<kestiv::Control> slots_[slotCount];
    kestiv::ThreadMutex tableLock;
};
