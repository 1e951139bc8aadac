// ScriptedRandom: a Random that draws from a script first, then from a seeded generator.
#pragma once

#include <deque>
#include <random>
#include <vector>

#include "core/Random.h"
#include "core/Types.h"

namespace kestiv::test {

// Remembers every span asked for, so a test can check which draws a node made.
class ScriptedRandom : public Random {
public:
    explicit ScriptedRandom(u32 seed = 7) : gen(seed) {}

    int nextInt(int base, int span) override {
        spans.push_back(span);
        int v;
        if (!script.empty()) {
            v = script.front();
            script.pop_front();
        } else {
            v = int(gen() % u32(span));
        }
        return base + v;
    }

    std::deque<int> script;
    std::vector<int> spans;
    std::mt19937 gen;
};

}  // namespace kestiv::test
