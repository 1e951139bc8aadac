// ClockEvents: what may happen to a machine's clocks while the engine runs (a person or a time
// service sets the wall clock, the machine sleeps), as a table for tests of everything that keeps
// time: each is played in-process by moving the clocks the process reads.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "core/Types.h"
#include "platform/Clock.h"

namespace kestiv::test {

struct ClockEvent {
    const char* name;
    i64 wallMicros;    // how far the wall clock moves
    i64 steadyMicros;  // how far the steady clock moves: only a suspend moves it

    bool isSuspend() const { return steadyMicros != 0; }
    // Makes the event happen now.
    void happen() const { offsetClocks(wallMicros, steadyMicros); }
};

inline constexpr i64 OneHour = 3'600'000'000;
inline constexpr i64 SuspendMicros = 60'000'000;

inline constexpr ClockEvent ClockEvents[] = {
    {"WallBackOneHour", -OneHour, 0},
    {"WallBackOneMillisecond", -1000, 0},
    {"WallAheadOneHour", OneHour, 0},
    {"Suspend60Seconds", SuspendMicros, SuspendMicros},  // on resume both clocks have moved on
};

inline std::ostream& operator<<(std::ostream& out, const ClockEvent& e) { return out << e.name; }

// A fixture played once per clock event (on top of the fixture `Base`); puts the clocks back
// afterwards.
template <typename Base = testing::Test>
class ClockEventTest : public Base, public testing::WithParamInterface<ClockEvent> {
protected:
    void TearDown() override {
        resetClockOffsets();
        Base::TearDown();
    }
    const ClockEvent& clockEvent() const { return this->GetParam(); }
};

inline std::string clockEventName(const testing::TestParamInfo<ClockEvent>& info) { return info.param.name; }

}  // namespace kestiv::test

// Instantiates a ClockEventTest suite for every event.
#define KESTIV_FOR_EVERY_CLOCK_EVENT(Suite) \
    INSTANTIATE_TEST_SUITE_P(ClockEvents, Suite, testing::ValuesIn(kestiv::test::ClockEvents), kestiv::test::clockEventName)
