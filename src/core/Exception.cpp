/*
 * Builds the text Exception::what returns: the throw site, the message and a stack dump, which
 * StackDump::toString renders as each frame followed by a newline.
 */
#include "core/Exception.h"

namespace kestiv {

std::string StackDump::toString() const {
    std::string text;
    for (const std::string& frame : frames_) text += frame + "\n";
    return text;
}

std::string currentStackDump() { return StackDump().toString(); }

Exception::Exception(const char* msg, const char* file, int line) {
    message_ = std::string(file) + ":" + std::to_string(line) + ": " + msg + "\n" + "Stack dump: \n" +
              currentStackDump() + "\n";
}

}  // namespace kestiv
