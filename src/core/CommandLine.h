// CommandLine: the engine's "--name [value]" option parser over a static table of options.
#pragma once

#include <map>
#include <span>
#include <string>

#include "core/Types.h"

namespace kestiv {

// One row of an option table. Every option starts out with its default text.
struct OptionSpec {
    const char* name;          // the text after the two dashes, case-sensitive
    const char* defaultValue;
    u32 takesValue;            // 0: a flag (set to "true" when given); 1: takes the next argument
};

class CommandLine {
public:
    // Takes every option's name, default text and takes-value flag from the table.
    explicit CommandLine(std::span<const OptionSpec> table);

    // Walks args[0..count): arguments not beginning with "--" are skipped; a known flag becomes
    // "true"; a known option takes the next argument as its value, whatever it looks like. Returns
    // the number of arguments consumed (options and their values). Throws Exception "Unknown option"
    // for a name not in the table unless allowUnknown (then it only counts it), and
    // "Insufficient parameters" when an option's value is missing. A later occurrence wins.
    int parse(char** args, int count, bool allowUnknown);

    // The option's current text (its default when not given). Throws Exception
    // "asked for non-existent option" for a name not in the table.
    std::string get(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, u32> takesValue_;
};

}  // namespace kestiv
