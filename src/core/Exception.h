// Exception: the error the core throws for invariant breaches and failing socket calls.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace kestiv {

// The frames of a call stack. Capture yields no frames here, so the text is always empty.
class StackDump {
public:
    virtual ~StackDump() = default;
    // Every frame followed by "\n".
    std::string toString() const;

private:
    std::vector<std::string> frames_;
};

// The current call stack rendered by StackDump::toString (always "").
std::string currentStackDump();

// what() is "file:line: msg\nStack dump: \n<dump>\n". Thrown by value, caught by reference.
class Exception : public std::exception {
public:
    Exception(const char* msg, const char* file, int line);
    Exception(const std::string& msg, const char* file, int line) : Exception(msg.c_str(), file, line) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace kestiv
