// Nginx: the system's nginx as a real HTTP/1.1 keep-alive server for tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/Types.h"

namespace kestiv::test {

// Serves the files of a temporary directory from one foreground process with its own
// configuration, on the given loopback address and port. Stopped and cleaned up on destruction.
class Nginx {
public:
    static constexpr const char* Binary = "/usr/sbin/nginx";

    // `address` in host order; by default 127.0.0.1 on a free port.
    explicit Nginx(u32 address = 0x7F000001, u16 port = 0);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    static bool installed();
    // Writes a file below the served root; `name` may hold directories.
    void addFile(const std::string& name, const std::string& content);
    // Writes the configuration and starts the server; false when it could not be started.
    bool start();
    // True once the server accepts connections.
    bool listening() const;

    const std::filesystem::path dir;
    const u32 address;
    const u16 port;

private:
    pid_t pid_ = -1;
};

}  // namespace kestiv::test
