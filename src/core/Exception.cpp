#include "core/Exception.h"

namespace kestiv {

std::string StackDump::toString() const {
    std::string text;
    for (const std::string& frame : frames) text += frame + "\n";
    return text;
}

std::string currentStackDump() { return StackDump().toString(); }

Exception::Exception(const char* msg, const char* file, int line) {
    message = std::string(file) + ":" + std::to_string(line) + ": " + msg + "\n" + "Stack dump: \n" +
              currentStackDump() + "\n";
}

}  // namespace kestiv
