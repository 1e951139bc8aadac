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
// that thread. The caller does not wait; the process leaves no zombie behind. Throws
// std::system_error when no thread can be started. The thread counts in reapersRunning until it
// has been joined, so until none of its code (`done` and the release of what `done` holds
// included) is left to run.
void reapInBackground(int pid, std::function<void()> done);

// Joins every reaper thread that has finished and returns how many have not been joined. A module
// that holds the reapers' code must stay loaded while this is not 0. Its unload joins the finished
// ones; one still waiting for its process is left to run, since waiting for the process would hold
// the unload (or the exit of the process) for as long as that process lives.
int reapersRunning();

// True when `path` begins with "/" and names an existing directory.
bool isAbsoluteDirectory(const std::string& path);

}  // namespace kestiv
