// Random: the process-wide random source used by the membership node.
#pragma once

#include "core/Ptr.h"

namespace kestiv {

class Random : public PtrInterface<Random> {
public:
    ~Random() override = default;

    // A value in [base, base + span). Throws a bare text (const char*) for a span of 0 and for a
    // span of 0x8000 or more (any negative span included).
    virtual int nextInt(int base, int span) = 0;

    // The process-wide source: a Random_Rand, made on first use after seeding the C library
    // generator once with the current time. Engine thread only (no lock).
    static Ptr<Random> instance();
};

// nextInt over the C library's rand(), using its low 15 bits.
class Random_Rand : public Random {
public:
    int nextInt(int base, int span) override;
};

}  // namespace kestiv
