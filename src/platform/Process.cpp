#include "platform/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace kestiv {

namespace {

// posix_spawn's attributes and descriptor actions, released however the start ends.
class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        if (!ok_) return;
        attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
        ok_ = attributesReady_ && ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 && emptySignalMask() &&
              defaultBrokenPipe() &&
              ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnSetup() {
        if (attributesReady_) ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return ok_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    bool emptySignalMask() {
        sigset_t none;
        sigemptyset(&none);
        return ::posix_spawnattr_setsigmask(&attributes_, &none) == 0;
    }
    // A host that ignores SIGPIPE must not hand that on: the child sets up its own handling.
    bool defaultBrokenPipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        return ::posix_spawnattr_setsigdefault(&attributes_, &pipe) == 0;
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool attributesReady_ = false;
    bool ok_ = false;
};

}  // namespace

int spawnProgram(const std::string& path, const std::vector<std::string>& argv, int& error) {
    SpawnSetup setup;
    if (!setup.ok()) {
        error = ENOMEM;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), args.data(), environ);
    if (r != 0) {
        error = r;
        return -1;
    }
    return int(pid);
}

void reapInBackground(int pid, std::function<void()> done) {
    std::thread([pid, done = std::move(done)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (done) done();
    }).detach();
}

bool isAbsoluteDirectory(const std::string& path) {
    struct stat info {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace kestiv
