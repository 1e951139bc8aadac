#include "core/Random.h"

#include <cstdlib>

#include "core/TimeValue.h"

namespace kestiv {

Ptr<Random> Random::instance() {
    static Ptr<Random> source = [] {
        std::srand(unsigned(TimeValue::now().micros() / 1000000));  // the time of day in seconds
        return Ptr<Random>(new Random_Rand);
    }();
    return source;
}

int Random_Rand::nextInt(int base, int span) {
    if (span == 0) throw "Random_Rand::nextInt(): Invalid span specified (zero)";
    if (unsigned(span) >= 0x8000u) throw "Random_Rand::nextInt(): Can't produce a random number of that size";
    // glibc's RAND_MAX is 2^31-1: keep the 15 bits the scaling below expects.
    const int draw = std::rand() & 0x7FFF;
    return base + int(draw * (1.0 / 32768.0) * span);
}

}  // namespace kestiv
