/*
 * Runs HTTP/1.0 GETs for the plug-in and feeds each 2xx body into it as a stream. start only
 * parses the URL and queues a Fetch. The host loop calls pollSet to learn which sockets to wait on
 * and for how long, then calls step. step drives each Fetch through Start (blocking connect and
 * send), Header (collecting bytes up to the blank line) and Body (offering pending bytes through
 * NPP_WriteReady and NPP_Write). Every ending goes through finish, which closes the socket,
 * destroys an open stream and sends NPP_URLNotify when asked. Ended fetches are removed only at
 * the end of step, so a plug-in callback that ends a fetch midway never removes a list entry being
 * iterated.
 */
#include "Fetcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nphost {

namespace {

// A header that grows past this without its blank line ends the fetch.
constexpr size_t MaxHeader = 16384;
constexpr size_t ReadSize = 65536;
constexpr int RetryMs = 10;           // how soon a stream held off by NPP_WriteReady is offered again
// Capping one fetch's work per step keeps a fast server from starving command input; bytes still
// pending make pollSet ask for an immediate next step.
constexpr size_t StepBudget = 1 << 20;  // body bytes one step may move before the host reads stdin again

// "http://" host [":" port] path; host is an IPv4 literal or "localhost".
bool parseUrl(const std::string& url, sockaddr_in& address, std::string& hostPort, std::string& path) {
    if (url.compare(0, 7, "http://") != 0) return false;
    const size_t slash = url.find('/', 7);
    hostPort = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    path = slash == std::string::npos ? "/" : url.substr(slash);
    std::string host = hostPort;
    unsigned port = 80;
    if (const size_t colon = hostPort.find(':'); colon != std::string::npos) {
        host = hostPort.substr(0, colon);
        const std::string digits = hostPort.substr(colon + 1);
        // Allowing at most five digits keeps stoul from throwing, and the range check below
        // rejects 0 and values above 65535.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = unsigned(std::stoul(digits));
        if (port == 0 || port > 65535) return false;
    }
    if (host == "localhost") host = "127.0.0.1";
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    // inet_pton returns 1 only for dotted IPv4 text, so any host name other than localhost fails
    // here.
    return inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

}  // namespace

// The NPStream is embedded in the Fetch, so its address identifies the stream to the plug-in and
// to destroy(). The Fetch is held by unique_ptr in a list, so that address stays fixed.
struct Fetcher::Fetch {
    enum State { Start, Header, Body } state = Start;
    NPP instance = nullptr;
    std::string url, hostPort, path;
    sockaddr_in address{};
    int fd = -1;
    std::string header;
    NPStream stream{};
    bool streamOpen = false;
    std::string pending;  // body bytes received and not yet taken by the plug-in
    // Counts the bytes already delivered; it is passed as the offset of each NPP_Write.
    int32_t offset = 0;
    // Set when the server has closed; pending bytes are still delivered before the fetch finishes.
    bool eof = false;
    bool heldOff = false;  // NPP_WriteReady said 0 (or the plug-in took nothing): retry soon
    bool ended = false;
    bool notify = false;  // NPP_URLNotify with notifyData when the fetch ends
    void* notifyData = nullptr;
};

Fetcher::Fetcher(NPPluginFuncs& plugin, int piece, uint32_t seed)
    : plugin(plugin), piece(std::max(piece, 1)), random(seed) {}

Fetcher::~Fetcher() {
    for (auto& f : fetches)
        if (f->fd >= 0) ::close(f->fd);
}

bool Fetcher::start(NPP instance, const std::string& url, bool notify, void* notifyData) {
    auto f = std::make_unique<Fetch>();
    // On a rejected URL nothing is queued and no notification follows; connecting waits for the
    // next step.
    if (!parseUrl(url, f->address, f->hostPort, f->path)) return false;
    f->instance = instance;
    f->url = url;
    f->notify = notify;
    f->notifyData = notifyData;
    fetches.push_back(std::move(f));
    return true;
}

NPError Fetcher::destroy(NPP instance, NPStream* stream, NPReason reason) {
    for (auto& f : fetches) {
        // Matching on both stream address and instance means a stream that has ended or was never
        // opened yields an invalid-parameter error.
        if (!f->ended && f->streamOpen && &f->stream == stream && f->instance == instance) {
            ++endedByPlugin;
            finish(*f, reason);
            return NPERR_NO_ERROR;
        }
    }
    return NPERR_INVALID_PARAM;
}

void Fetcher::endInstance(NPP instance) {
    // Fetches still in Start end too, with only NPP_URLNotify, because no stream was opened.
    for (auto& f : fetches)
        if (!f->ended && f->instance == instance) finish(*f, NPRES_USER_BREAK);
}

void Fetcher::finish(Fetch& f, NPReason reason) {
    // The ended flag makes finish run once, even if a plug-in callback made here leads back into
    // it.
    if (f.ended) return;
    f.ended = true;
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    if (f.streamOpen) {
        // The flag is cleared before the callback, so an NPN_DestroyStream made from inside it no
        // longer matches this stream.
        f.streamOpen = false;
        plugin.destroystream(f.instance, &f.stream, reason);
    }
    if (f.notify && plugin.urlnotify) plugin.urlnotify(f.instance, f.url.c_str(), reason, f.notifyData);
}

void Fetcher::pollSet(std::vector<pollfd>& fds, int& timeoutMs) const {
    for (const auto& f : fetches) {
        if (f->ended) continue;
        // A timeout of 0 means step has work that needs no waiting: connecting, deliverable bytes,
        // or an eof to finish.
        if (f->state == Fetch::Start || (!f->pending.empty() && !f->heldOff) || (f->eof && !f->heldOff)) {
            timeoutMs = 0;
        } else if (f->heldOff) {
            // A held-off fetch is retried after RetryMs; this replaces a -1 timeout and otherwise
            // keeps the shorter one.
            timeoutMs = timeoutMs < 0 ? RetryMs : std::min(timeoutMs, RetryMs);
        } else {
            fds.push_back(pollfd{f->fd, POLLIN, 0});
        }
    }
}

void Fetcher::step() {
    for (auto& f : fetches) {
        if (f->ended) continue;
        // The flag is cleared on every step, so a stream that was held off is offered again.
        f->heldOff = false;
        advance(*f);
    }
    fetches.remove_if([](const std::unique_ptr<Fetch>& f) { return f->ended; });
}

void Fetcher::advance(Fetch& f) {
    if (f.state == Fetch::Start) {
        // Loopback connects and a request this small do not wait.
        f.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::string request = "GET " + f.path + " HTTP/1.0\r\nHost: " + f.hostPort +
                                    "\r\nUser-Agent: nphost\r\nAccept: */*\r\n\r\n";
        if (f.fd < 0 || ::connect(f.fd, reinterpret_cast<sockaddr*>(&f.address), sizeof f.address) != 0 ||
            ::send(f.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            finish(f, NPRES_NETWORK_ERR);
            return;
        }
        ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) | O_NONBLOCK);
        f.state = Fetch::Header;
    }
    size_t moved = 0;
    while (!f.ended && moved < StepBudget) {
        // Pending bytes go out before anything else, so body bytes that arrive with the header are
        // delivered first.
        if (f.state == Fetch::Body && !f.pending.empty()) {
            const size_t before = f.pending.size();
            if (!deliver(f)) return;
            moved += before - f.pending.size();
            continue;
        }
        if (f.eof) {
            finish(f, NPRES_DONE);
            return;
        }
        char buffer[ReadSize];
        const ssize_t n = ::recv(f.fd, buffer, sizeof buffer, 0);
        // With no data yet, the fetch waits for poll to report the socket.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n < 0) {
            finish(f, NPRES_NETWORK_ERR);
            return;
        }
        if (n == 0) {
            f.eof = true;
            // A close before the header is complete is a network error; in Body, the loop goes on
            // to deliver what is pending.
            if (f.state == Fetch::Header) finish(f, NPRES_NETWORK_ERR);
            continue;
        }
        if (f.state == Fetch::Header) {
            f.header.append(buffer, size_t(n));
            // false means the header is incomplete or the fetch ended; true leaves the bytes after
            // the header in pending.
            if (!readHeader(f)) return;
        } else {
            f.pending.append(buffer, size_t(n));
        }
    }
}

// Takes the reply header once it is complete and opens the stream for a 2xx status; the bytes
// after the header become the first body bytes. False when the fetch ended or needs more bytes.
bool Fetcher::readHeader(Fetch& f) {
    const size_t end = f.header.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (f.header.size() > MaxHeader) finish(f, NPRES_NETWORK_ERR);
        return false;
    }
    f.pending = f.header.substr(end + 4);
    f.header.resize(end + 4);
    // The status passes when the character after the first space is '2': "HTTP/1.0 200 OK" passes
    // and "HTTP/1.0 404 Not Found" fails.
    const bool success = f.header.size() > 12 && f.header.compare(0, 5, "HTTP/") == 0 &&
                         f.header[f.header.find(' ') + 1] == '2';
    if (!success) {
        finish(f, NPRES_NETWORK_ERR);
        return false;
    }
    f.stream = NPStream{};
    // url and headers point into strings owned by the Fetch, which stays alive while the stream is
    // open.
    f.stream.url = f.url.c_str();
    f.stream.headers = f.header.c_str();
    f.stream.notifyData = f.notifyData;
    uint16_t type = NP_NORMAL;
    char mime[] = "application/octet-stream";
    if (plugin.newstream(f.instance, mime, &f.stream, false, &type) != NPERR_NO_ERROR) {
        finish(f, NPRES_NETWORK_ERR);
        return false;
    }
    f.streamOpen = true;
    ++streamsStarted;
    f.state = Fetch::Body;
    return true;
}

// Offers pending bytes to the plug-in as far as it takes them; false when it holds off or the
// stream ended meanwhile.
bool Fetcher::deliver(Fetch& f) {
    const int32_t ready = plugin.writeready(f.instance, &f.stream);
    // NPP_WriteReady may end the fetch through NPN_DestroyStream, so the stream must not be used
    // afterwards.
    if (f.ended) return false;
    if (ready <= 0) {
        ++writeReadyZero;
        f.heldOff = true;
        return false;
    }
    // The smallest of the three limits applies: 10000 pending bytes, ready 8192 and piece 4096
    // give 4096.
    const size_t n = std::min({f.pending.size(), size_t(ready), size_t(nextPiece())});
    const int32_t taken = plugin.write(f.instance, &f.stream, f.offset, int32_t(n), f.pending.data());
    if (f.ended) return false;
    if (taken < 0) {
        finish(f, NPRES_NETWORK_ERR);
        return false;
    }
    // A reported count above what was offered is capped, so the erase never goes past the bytes
    // offered.
    const size_t used = std::min(size_t(taken), n);
    f.pending.erase(0, used);
    f.offset += int32_t(used);
    delivered += (long long)used;
    // A plug-in that takes nothing is treated like a WriteReady of 0 and retried later.
    if (used == 0) {
        f.heldOff = true;
        return false;
    }
    return true;
}

int Fetcher::nextPiece() {
    if (random == 0) return piece;
    // A linear congruential step; bits from 8 up, reduced modulo piece and plus 1, give 1..piece.
    // For example, a remainder of 0 gives a 1-byte piece.
    random = random * 1103515245u + 12345u;
    return 1 + int((random >> 8) % uint32_t(piece));
}

}  // namespace nphost
