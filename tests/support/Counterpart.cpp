/*
 * Runs a Python test-bed module as a child process with stdout and stderr both on one pipe. It
 * then reads that pipe until the first newline and splits that line into key=value pairs kept in
 * values_. Construction never throws: if pipe2 or the spawn fails, pid_ stays -1 and started
 * returns false. The destructor sends SIGTERM, reaps the child and closes the read end.
 */
#include "support/Counterpart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace kestiv::test {

namespace {

// The tests directory: the test bed package lives in it.
std::string testsDirectory() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

}  // namespace

Counterpart::Counterpart(const std::string& module, const std::vector<std::string>& args) {
    int fds[2];
    // With O_CLOEXEC, the child keeps only the dup2 copies on fds 1 and 2, since dup2 clears the
    // flag on the copy.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"python3", "-m", "testbed." + module};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The tests directory replaces any inherited PYTHONPATH, which the loop below drops.
    std::vector<std::string> env = {"PYTHONPATH=" + testsDirectory()};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env.emplace_back(*e);
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets read return 0 once the child exits, instead of blocking
    // forever.
    close(fds[1]);
    out_ = fds[0];
}

Counterpart::~Counterpart() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

bool Counterpart::started(TimeValue limit) {
    if (pid_ <= 0) return false;
    const TimeValue deadline = TimeValue::steadyNow() + limit;
    while (output_.find('\n') == std::string::npos) {
        const TimeValue now = TimeValue::steadyNow();
        if (now > deadline) return false;
        pollfd p{out_, POLLIN, 0};
        // The wait is the remaining time plus 1 ms, capped at 1000. For example, 2500 ms left
        // waits 1000. A timeout or a poll error loops back to recheck the deadline.
        if (poll(&p, 1, int(std::min<u64>((deadline - now).milliseconds() + 1, 1000))) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        // EOF or a read error before any newline means the process ended without announcing.
        if (n <= 0) return false;
        output_.append(buffer, size_t(n));
    }
    // Only the first line is parsed. Tokens without '=' are ignored, and a repeated key keeps its
    // last value.
    std::istringstream line(output_.substr(0, output_.find('\n')));
    std::string pair;
    while (line >> pair) {
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) values_[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return !values_.empty();
}

std::string Counterpart::value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

}  // namespace kestiv::test
