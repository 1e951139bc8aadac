// Socket helpers every socket user calls: diagnostics, options, addresses, buffers, binding.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/Socket.h"

namespace kestiv {

// Writes `msg`, ", WSA:", the current socket error number, a blank and a newline to stderr.
// The socket error is unchanged afterwards.
void logSocketError(const char* msg);

// "WSA:" followed by the current socket error number; the error is unchanged afterwards.
std::string wsaErrorText();

// Makes `fd` non-blocking; -1 is left alone. Throws Exception "ioctlsocket() failed".
void setNonBlocking(int fd);

// Turns SO_REUSEADDR on. On failure logs and throws Exception " error setting SO_REUSEADDR".
void setReuseAddr(int fd);

// The socket's local address. On failure logs and throws "call to getsocketname() failed".
void getLocalAddress(int fd, sockaddr_in& out);

// The socket's peer address. On failure logs and throws "call to getsocketname() failed".
void getPeerAddress(int fd, sockaddr_in& out);

// One send of the whole block (MSG_NOSIGNAL): the number of bytes sent, or -1 (read socketError()).
int sendBytes(const char* data, int length, int fd);

// "SO_SNDBUF", "SO_RCVBUF" or "UNKNOWN_OPTION".
const char* socketOptionName(int option);

// Sets SO_SNDBUF or SO_RCVBUF to `size` and reads it back; true when both calls succeed.
// False for any other option.
bool setSocketBuffer(int option, int fd, int size);

// Raises `option` (SO_SNDBUF or SO_RCVBUF) towards `wanted`: while `wanted` exceeds the current
// size, tries it and then a quarter of it, until one is accepted. Never lowers the buffer.
// False for another option or when the current size cannot be read; true otherwise.
bool growSocketBuffer(int fd, int wanted, int option);

// Sets SO_SNDBUF to `size` and reads it back; true when both succeed.
bool setSendBufferSize(int fd, int size);

// A new TCP socket bound to `address` with the first port of `ports` (host order) that binds;
// SO_REUSEADDR first when `reuse` (which may throw). -1 when the socket cannot be created or
// no port binds; no socket is left open then.
int bindFirstFreePort(bool reuse, sockaddr_in address, const std::vector<u16>& ports);

// bindFirstFreePort(true, address, {address's own port}).
int bindTcpSocket(sockaddr_in address);

// A new TCP socket with SO_REUSEADDR bound to `address` on a port the system chooses; -1 when the
// bind fails. Throws when the socket cannot be created (setting SO_REUSEADDR on -1 fails).
int bindTcpSocketAnyPort(sockaddr_in address);

}  // namespace kestiv
