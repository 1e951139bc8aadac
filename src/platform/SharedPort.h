// Sockets that share one local port: SO_REUSEADDR and SO_REUSEPORT before the bind.
#pragma once

#include <netinet/in.h>

namespace kestiv {

// A new TCP socket (close-on-exec, blocking) with SO_REUSEADDR and SO_REUSEPORT, bound to
// `address` (port 0: the system chooses). Linux lets sockets share a port, a listening one
// included, only when every one of them set both options. -1 on any failure (socket error set,
// nothing left open).
int bindSharedPortSocket(const sockaddr_in& address);

}  // namespace kestiv
