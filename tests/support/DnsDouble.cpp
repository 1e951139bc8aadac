/*
 * Serves DNS A records over UDP on a loopback port chosen by the kernel, answering from a table
 * that tests fill through addHost and setSilent. A thread running serve() polls the socket and an
 * eventfd. The destructor signals the eventfd and joins that thread. mutex_ guards entries_ and
 * queries_, which test code and the serving thread share. useForResolvers points Resolver at this
 * server, and the destructor resets Resolver only if that was called.
 */
#include "support/DnsDouble.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "core/Bytes.h"
#include "core/Resolver.h"

namespace kestiv::test {

namespace {

constexpr u16 kTypeA = 1;
constexpr u16 kClassIn = 1;
constexpr u16 kRcodeNxdomain = 3;

// Lower case without a trailing dot: the key under which names are kept.
std::string keyOf(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Reads an uncompressed question name (queries never compress) as dotted text.
bool readName(ByteReader& in, std::string& name) {
    // A name with 128 or more labels is refused rather than read without end.
    for (int labels = 0; labels < 128; ++labels) {
        u8 length = in.u8_();
        // Lengths above 63 also cover compression-pointer bytes (0xC0 and up), so a compressed
        // name is refused.
        if (!in.ok() || length > 63) return false;
        if (length == 0) return true;
        const u8* label = in.skip(length);
        if (!label) return false;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(label), length);
    }
    return false;
}

}  // namespace

DnsDouble::DnsDouble() {
    // sin_port is left 0 so bind picks a free port, which getsockname then reads back into port_.
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd_ || !stopFd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("DnsDouble: cannot bind a loopback UDP socket");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

DnsDouble::~DnsDouble() {
    if (usedForResolvers_) Resolver::setServersForTesting("", 0, 0);
    u64 one = 1;
    // If the stop signal could not be written, join would wait forever on the serving thread, so
    // the process ends instead.
    if (::write(stopFd_.get(), &one, sizeof one) != sizeof one) std::terminate();
    thread_.join();
}

std::string DnsDouble::serverSpec() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsDouble::addHost(const std::string& name, std::vector<u32> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[keyOf(name)];
    entry.addresses = std::move(addresses);
    entry.silent = false;
}

void DnsDouble::setSilent(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[keyOf(name)].silent = true;
}

int DnsDouble::queriesFor(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queries_.find(keyOf(name));
    return it == queries_.end() ? 0 : it->second;
}

void DnsDouble::useForResolvers(int timeoutMs, int tries) {
    Resolver::setServersForTesting(serverSpec(), timeoutMs, tries);
    usedForResolvers_ = true;
}

void DnsDouble::serve() {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    std::vector<u8> reply;
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        // Stop is checked before reading, so once it is signalled any pending query is dropped.
        if (fds[1].revents) return;
        u8 query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd_.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        reply.clear();
        answer(query, size_t(n), reply);
        if (!reply.empty())
            ::sendto(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

// Builds the reply to one query into `reply`; leaves it empty for malformed or silent queries.
void DnsDouble::answer(const u8* query, size_t size, std::vector<u8>& reply) {
    ByteReader in(query, size);
    u16 id = in.be16();
    u16 flags = in.be16();
    u16 questions = in.be16();
    in.skip(6);
    std::string name;
    // Replies (QR set), multi-question messages and unreadable names get no answer. skip(6) passes
    // over the answer, authority and additional counts.
    if (!in.ok() || (flags & 0x8000) || questions != 1 || !readName(in, name)) return;
    u16 type = in.be16();
    u16 klass = in.be16();
    if (!in.ok()) return;
    const size_t questionEnd = in.position();

    std::vector<u32> addresses;
    u16 rcode = kRcodeNxdomain;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = keyOf(name);
        // Counting happens before the silent check, so silent and unknown names are counted too.
        ++queries_[key];
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            if (it->second.silent) return;
            rcode = 0;
            // A known name answers NOERROR. A type other than A or a class other than IN gets zero
            // answers. An unknown name gets NXDOMAIN.
            if (type == kTypeA && klass == kClassIn) addresses = it->second.addresses;
        }
    }

    ByteWriter out;
    out.be16(id);
    // A query with flags 0x0100 gets 0x8180 for a known name and 0x8183 for an unknown one.
    out.be16(u16(0x8000 | (flags & 0x7900) | 0x0080 | rcode));  // QR, opcode and RD echoed, RA
    out.be16(1);
    out.be16(u16(addresses.size()));
    out.be16(0);
    out.be16(0);
    // The question is copied byte for byte from offset 12, so the name keeps the query's letter
    // case.
    out.bytes(query + 12, questionEnd - 12);
    for (u32 address : addresses) {
        // 0xC00C points to offset 12, where the copied question name starts.
        out.be16(0xC00C);  // the question's name
        out.be16(kTypeA);
        out.be16(kClassIn);
        // TTL is 60 seconds, followed by a 4-byte IPv4 address.
        out.be32(60);
        out.be16(4);
        out.be32(address);
    }
    reply = std::move(out.data());
}

}  // namespace kestiv::test
