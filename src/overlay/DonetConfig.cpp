/*
 * Holds one default-constructed parameter block and returns references to it.
 */
#include "overlay/DonetConfig.h"

namespace kestiv {

namespace {
const DonetConfig theDefaults{};
}  // namespace

const DonetConfig& DonetConfig::defaults() { return theDefaults; }

}  // namespace kestiv
