// Processes: starting a program with an argument vector and reaping it when it ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestiv {

// Starts the program at `path` (no search, no shell) with `argv` as its arguments (argv[0]
// included) and the caller's environment. The child reads standard input from /dev/null, shares
// standard output and error, and inherits no other descriptor; its signal mask is empty.
// Returns the process id, or -1 with `error` set to the errno value (ENOENT, EACCES, ...: the
// program could not be run).
int spawnProgram(const std::string& path, const std::vector<std::string>& argv, int& error);

// Waits for process `pid` on a thread of its own and, once it has been reaped, calls `done` on
// that thread. The caller does not wait; the process leaves no zombie behind.
void reapInBackground(int pid, std::function<void()> done);

// True when `path` begins with "/" and names an existing directory.
bool isAbsoluteDirectory(const std::string& path);

}  // namespace kestiv
