/*
 * Runs the system nginx as a child process for tests. The constructor makes a private temporary
 * directory, and addFile fills its www root. start() writes a configuration into that directory
 * and spawns the binary in the foreground. The destructor ends the child and deletes the
 * directory. listening() lets a test poll until the server accepts connections.
 */
#include "support/Nginx.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/NodeId.h"
#include "platform/Socket.h"
#include "support/Loopback.h"

extern char** environ;

namespace kestiv::test {

namespace {

std::filesystem::path makeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestiv-nginx-XXXXXX").string();
    // mkdtemp replaces the six X's in place, which is why a mutable copy of the pattern is passed.
    std::filesystem::path d = mkdtemp(pattern.data());
    std::filesystem::create_directories(d / "www");
    std::filesystem::create_directories(d / "tmp");
    return d;
}

}  // namespace

// A zero port is replaced by one that was free a moment ago.
Nginx::Nginx(u32 address_, u16 port_) : dir(makeDir()), address(address_), port(port_ ? port_ : unusedPort()) {}

Nginx::~Nginx() {
    if (pid_ > 0) {
        // Only a started child is signalled; waitpid reaps it before the directory is removed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
}

bool Nginx::installed() { return access(Binary, X_OK) == 0; }

void Nginx::addFile(const std::string& name, const std::string& content) {
    const std::filesystem::path file = dir / "www" / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

bool Nginx::start() {
    const std::string d = dir.string();
    // daemon off and master_process off keep the spawned process as the server itself, so pid_ is
    // what the destructor stops; the pid, log and temporary paths all lie in dir.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 16; }\n"
        << "http {\n access_log off;\n"
        << " client_body_temp_path " << d << "/tmp;\n proxy_temp_path " << d << "/tmp;\n"
        << " fastcgi_temp_path " << d << "/tmp;\n uwsgi_temp_path " << d << "/tmp;\n"
        << " scgi_temp_path " << d << "/tmp;\n"
        << " server {\n  listen " << ipToString(address) << ":" << port << ";\n  root " << d << "/www;\n }\n}\n";
    const std::string conf = d + "/nginx.conf";
    const std::string errorLog = d + "/error.log";
    const char* argv[] = {Binary, "-p", d.c_str(), "-e", errorLog.c_str(), "-c", conf.c_str(), nullptr};
    // Success only means the process was created; the server can still fail afterwards, which is
    // why tests wait on listening().
    return posix_spawn(&pid_, Binary, nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
}

bool Nginx::listening() const {
    Fd fd(createTcpSocket());
    sockaddr_in a = makeSockAddr(address, port);
    // Each call opens a fresh connection, which is closed when fd goes out of scope.
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace kestiv::test
