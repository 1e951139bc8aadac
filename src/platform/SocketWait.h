// SocketWait: what a caller with blocking socket logic needs beyond the basic calls: a bounded
// wait for one socket's readiness, and ending the sending direction of a connection.
#pragma once

namespace kestiv {

enum class SocketReadiness { Readable, Writable };

// Waits until `fd` is `readiness` (an error or hang-up counts as ready, so that the next call
// reports it), for at most `timeoutMillis` (0: no wait). True when it is ready; false after the
// time-out or when the wait itself fails. EINTR is retried with the time left.
bool waitForSocket(int fd, SocketReadiness readiness, int timeoutMillis);

// Ends the sending direction (the peer reads the end of the stream after every byte sent);
// 0 on success, -1 on failure (socket error set).
int shutdownSocketSends(int fd);

}  // namespace kestiv
