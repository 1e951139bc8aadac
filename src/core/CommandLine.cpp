/*
 * Maps option names to their text: the constructor loads defaults from a table, parse overwrites
 * them from "--name [value]" arguments, and get reads the result.
 */
#include "core/CommandLine.h"

#include "core/Exception.h"

namespace kestiv {

CommandLine::CommandLine(std::span<const OptionSpec> table) {
    for (const OptionSpec& row : table) {
        values_[row.name] = row.defaultValue;
        takesValue_[row.name] = row.takesValue;
    }
}

int CommandLine::parse(char** args, int count, bool allowUnknown) {
    int consumed = 0;
    for (int i = 0; i < count; ++i) {
        const std::string arg = args[i];
        // Example: for {"--verbose","x","--port","80"}, with verbose a flag and port taking a
        // value, "x" is skipped, verbose becomes "true", port becomes "80", and 3 is returned.
        if (arg.compare(0, 2, "--") != 0) continue;
        ++consumed;
        const std::string name = arg.substr(2);
        auto known = takesValue_.find(name);
        if (known == takesValue_.end()) {
            if (!allowUnknown) throw Exception("Unknown option", __FILE__, __LINE__);
            continue;
        }
        if (!known->second) {
            values_[name] = "true";
            continue;
        }
        // A value-taking option given as the last argument throws here rather than reading past
        // count.
        if (i + 1 >= count) throw Exception("Insufficient parameters", __FILE__, __LINE__);
        values_[name] = args[++i];
        ++consumed;
    }
    return consumed;
}

std::string CommandLine::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw Exception("asked for non-existent option", __FILE__, __LINE__);
    return it->second;
}

}  // namespace kestiv
