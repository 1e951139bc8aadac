#include "platform/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <mutex>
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

namespace {

// The reaper threads that have not been joined. A thread's code runs to the end of the thread
// function and beyond (the release of its captures and of the thread's own state), after anything
// it could report: only a join shows that it is over.
class Reapers {
public:
    ~Reapers() {
        std::lock_guard<std::mutex> hold(lock_);
        for (Reaper& r : list_) {
            if (*r.finished) {
                r.thread.join();
            } else {
                r.thread.detach();
            }
        }
    }

    void add(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
        std::lock_guard<std::mutex> hold(lock_);
        joinFinished();
        list_.push_back({std::move(thread), std::move(finished)});
    }

    int running() {
        std::lock_guard<std::mutex> hold(lock_);
        joinFinished();
        return int(list_.size());
    }

private:
    struct Reaper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;  // shared: a detached thread may outlive the list
    };

    void joinFinished() {
        for (auto it = list_.begin(); it != list_.end();) {
            if (!*it->finished) {
                ++it;
                continue;
            }
            it->thread.join();  // its last steps only: it has finished its work
            it = list_.erase(it);
        }
    }

    std::mutex lock_;
    std::vector<Reaper> list_;
};

Reapers& reapers() {
    static Reapers list;
    return list;
}

}  // namespace

void reapInBackground(int pid, std::function<void()> done) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([pid, finished, done = std::move(done)]() mutable {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (done) done();
        done = nullptr;  // what `done` holds goes before the thread counts as finished
        *finished = true;
    });
    reapers().add(std::move(thread), std::move(finished));
}

int reapersRunning() { return reapers().running(); }

bool isAbsoluteDirectory(const std::string& path) {
    struct stat info {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace kestiv
