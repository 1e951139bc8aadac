// Collects a text header that ends in a terminator ("\r\n" after a request line, "\r\n\r\n" after
// a reply header), with a bound on its size; the bytes after the terminator are left to the caller.
#pragma once

#include <cstddef>
#include <string>

namespace kestiv::relay {

class HeaderReader {
public:
    enum class State { Incomplete, Complete, TooLong };

    // `limit` counts every byte of the header, the terminator included.
    HeaderReader(std::string terminator, size_t limit);

    // Takes bytes up to and including the terminator and returns how many it took; the rest of the
    // input belongs to what follows the header. Takes nothing once the state is not Incomplete.
    size_t feed(const char* data, size_t length);

    State state() const { return state_; }
    // The bytes taken so far; once Complete, the whole header with its terminator.
    const std::string& text() const { return text_; }

private:
    const std::string terminator_;
    const size_t limit_;
    std::string text_;
    State state_ = State::Incomplete;
};

}  // namespace kestiv::relay
