// Swarm: N membership and exchange node pairs, a root and a virtual network, run for one scenario.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Types.h"

namespace kestiv::swarm {

struct Scenario {
    u32 nodes = 100;
    u64 seed = 1;
    u32 chunkSize = 50000;       // bytes; the stream runs at two chunks per second
    u32 k = 2;                   // clients the root pushes each new chunk to
    double capacity = 2.0;       // a node's upload, in multiples of the stream rate
    double slowShare = 0.0;      // share of nodes that have slowCapacity instead
    double slowCapacity = 1.2;
    double rootCapacity = 0.0;   // the root's upload in multiples of the stream rate; 0: unlimited
    u64 durationMs = 600000;     // stream time from the first join on
    u64 joinSpreadMs = 60000;    // joins fall uniformly into the start of the run
    double leaveShare = 0.0;     // share of the nodes that leave without notice at leaveAtMs
    u64 leaveAtMs = 300000;
    u32 prebuffer = 4;           // the engine's default --buffer
    u32 minLatencyMs = 20, maxLatencyMs = 150;
    u16 statSwitches = 0;        // statistics record families the root switches on
    bool meter = true;           // time the nodes' own work
};

// One figure: printed as "name: value unit".
struct Figure {
    std::string name;
    double value;
    std::string unit;
    int precision;
};

// Runs the scenario to its end and returns its figures in print order.
std::vector<Figure> runSwarm(const Scenario& scenario);

}  // namespace kestiv::swarm
