// Vectored socket transfers: one receive or send over several buffers, errors as in Socket.h.
#pragma once

#include <sys/uio.h>

namespace kestiv {

// Receives into the `count` buffers of `iov` in order with one call: the number of bytes read,
// 0 when the peer closed, -1 on error (socket error set; WSAEWOULDBLOCK when nothing is waiting).
// EINTR is retried.
long recvVector(int fd, iovec* iov, int count);

// Sends the `count` buffers of `iov` in order with one call, never raising SIGPIPE: the number of
// bytes sent or -1 (socket error set). EINTR is retried.
long sendVector(int fd, const iovec* iov, int count);

}  // namespace kestiv
