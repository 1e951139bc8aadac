// Fuzzes the option parser and the host/port splitter with arbitrary argument texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/CommandLine.h"
#include "core/Exception.h"
#include "core/Strings.h"

namespace {

const kestiv::OptionSpec Table[] = {
    {"help", "", 0}, {"logging", "", 1}, {"buffer", "4", 1}, {"id", "0:18888,18888", 1}, {"drop", "0", 1},
};

}  // namespace

// The input is a list of arguments separated by zero bytes; the first byte picks allowUnknown.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool allowUnknown = data[0] & 1;
    std::vector<std::string> args(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += char(data[i]);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());

    kestiv::CommandLine cl(Table);
    try {
        int consumed = cl.parse(argv.data(), int(argv.size()), allowUnknown);
        if (consumed < 0 || consumed > int(argv.size())) __builtin_trap();
        cl.get("buffer");
    } catch (const kestiv::Exception&) {
    }
    for (const std::string& a : args) {
        std::string host = "h", port = "80";
        if (kestiv::splitHostPort(host, port, a) == 0 && !port.empty() && !kestiv::isAllDigits(port))
            __builtin_trap();
    }
    return 0;
}
