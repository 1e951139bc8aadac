// Test helper: check that a call throws kestiv::Exception carrying a given text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/Exception.h"

namespace kestiv::test {

// Success when `call()` throws an Exception whose text contains `text`.
template <typename F>
::testing::AssertionResult throwsException(F&& call, const std::string& text) {
    try {
        call();
    } catch (const Exception& e) {
        if (std::string(e.what()).find(text) != std::string::npos) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw \"" << e.what() << "\", not \"" << text << "\"";
    }
    return ::testing::AssertionFailure() << "threw nothing, expected \"" << text << "\"";
}

}  // namespace kestiv::test
