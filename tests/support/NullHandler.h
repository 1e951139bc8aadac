// Test helper: a reactor handler that does nothing, to hold a registration or a timer slot.
#pragma once

#include "core/EventHandler.h"

namespace kestiv::test {

struct NullHandler : Event_Handler {
    void handle_input(int) override {}
    void handle_output(int) override {}
    void handle_exception(int) override {}
    void handle_timeout(const TimeValue&, int) override {}
    void handle_notify() override {}
};

}  // namespace kestiv::test
