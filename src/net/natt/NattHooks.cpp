/*
 * Holds the installed hooks, falling back to a static do-nothing set when none is installed.
 */
#include "net/natt/NattHooks.h"

namespace kestiv {

namespace {
NattHooks none;
NattHooks* installed = &none;
}  // namespace

NattHooks& NattHooks::current() { return *installed; }

void NattHooks::install(NattHooks* hooks) { installed = hooks ? hooks : &none; }

}  // namespace kestiv
