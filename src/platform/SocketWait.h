// Waiting for one socket with a time limit.
#pragma once

namespace kestiv {

// Waits up to `timeoutMs` milliseconds (0: do not wait) until `fd` is readable (for a listener:
// a connection is waiting), or the peer has closed or failed. 1 when it is, 0 on time-out, -1 on
// error (socket error set). EINTR is retried with the time that is left.
int waitReadable(int fd, int timeoutMs);

}  // namespace kestiv
