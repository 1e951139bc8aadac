/*
 * Holds the single process-wide timing block and resets it to its defaults.
 */
#include "net/natt/NattTiming.h"

namespace kestiv {

namespace {
NattTiming timing;
}

NattTiming& NattTiming::current() { return timing; }

void NattTiming::restore() { timing = NattTiming(); }

}  // namespace kestiv
