// Feeds arbitrary bytes in arbitrary splits to a PacketStream over a loopback TCP connection and
// checks every delivered packet against an independent reading of the same bytes.
//
// Input layout: byte 0 picks the mode (bit 0: no packet callback until the end; bits 1-3: how
// many split sizes follow, 1 to 8; bit 4: the rest is records that become well-formed frames,
// else it is sent as it is); then one byte per split size (1 to 256 bytes, used in turn); then
// the bytes or records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/PacketStream.h"
#include "core/SelectReactor.h"

using namespace kestiv;

namespace {

struct Seen {
    std::string header;
    bool hasPayload;
    std::string payload;
    bool operator==(const Seen&) const = default;
};

// The link's framing, written out independently of the code under test.
struct TypeInfo {
    u16 type;
    u8 headerLength;
    u8 lengthOffset;  // 0: no payload
    u8 lengthWidth;
};
constexpr TypeInfo Types[] = {
    {0x1001, 10, 0, 0}, {0x3001, 8, 0, 0},  {0x3002, 8, 0, 0},  {0x3003, 8, 0, 0},  {0x3004, 8, 0, 0},
    {0x3005, 16, 0, 0}, {0x3006, 16, 0, 0}, {0x3010, 14, 0, 0}, {0x3011, 14, 0, 0}, {0x3012, 8, 0, 0},
    {0x3013, 8, 0, 0},  {0x3014, 14, 0, 0}, {0x3015, 14, 0, 0}, {0x3016, 20, 0, 0}, {0x3017, 20, 0, 0},
    {0x3018, 20, 0, 0}, {0x3019, 16, 0, 0}, {0x4745, 40, 0, 0}, {0x4854, 19, 0, 0}, {0x5000, 22, 12, 4},
    {0x5001, 10, 6, 4}, {0x6901, 4, 2, 2},  {0x7801, 22, 0, 0}, {0x7802, 2, 0, 0},  {0x7803, 2, 0, 0},
    {0x7804, 2, 0, 0},  {0x7805, 18, 0, 0}, {0x7806, 10, 0, 0}, {0x7807, 10, 0, 0}, {0x7808, 2, 0, 0},
    {0x7809, 12, 0, 0}, {0x780A, 2, 0, 0},  {0x780B, 10, 0, 0}, {0x780C, 10, 0, 0}, {0x780D, 10, 0, 0},
    {0x7901, 30, 0, 0}, {0x7902, 18, 0, 0}, {0x7903, 18, 0, 0}, {0x7904, 6, 0, 0},  {0x7905, 6, 4, 2},
    {0x7906, 2, 0, 0},  {0x7907, 2, 0, 0},  {0x7908, 2, 0, 0},  {0x7909, 10, 8, 2}, {0x790A, 2, 0, 0},
    {0x790B, 2, 0, 0},  {0x790C, 75, 0, 0},
};
// Types a link refuses: local events, unknown types of known classes, unknown classes.
constexpr u16 Refused[] = {0x2001, 0x2007, 0x1002, 0x3000, 0x301A, 0x5002, 0x790D, 0x7A00, 0x0000, 0xFFFF};

const TypeInfo* lookup(u16 type) {
    for (const TypeInfo& t : Types)
        if (t.type == type) return &t;
    return nullptr;
}

u32 announced(const TypeInfo& t, const u8* header) {
    const u8* at = header + t.lengthOffset;
    return t.lengthWidth == 4 ? getBe32(at) : getBe16(at);
}

// The packets a conforming reader takes from `wire` before it stops (refused input or the end).
std::vector<Seen> reference(const u8* wire, size_t size) {
    std::vector<Seen> out;
    size_t pos = 0;
    while (size - pos >= 2) {
        const TypeInfo* t = lookup(u16(wire[pos] << 8 | wire[pos + 1]));
        if (!t || size - pos < t->headerLength) break;
        const size_t h = t->headerLength;
        const size_t p = t->lengthWidth ? announced(*t, wire + pos) : 0;
        if (p > 0x100000 || size - pos - h < p) break;
        const char* at = reinterpret_cast<const char*>(wire + pos);
        out.push_back({std::string(at, h), t->lengthWidth != 0, std::string(at + h, p)});
        pos += h + p;
    }
    return out;
}

// Builds well-formed frames from records so that deep sequences are reached quickly:
// [type pick][payload length][header bytes][payload bytes]... A pick past the table takes a
// refused type; a length byte of 255 announces one byte over the limit.
std::string framed(const u8* in, size_t size) {
    std::string wire;
    size_t pos = 0;
    while (size - pos >= 2) {
        const u8 pick = in[pos], length = in[pos + 1];
        pos += 2;
        constexpr size_t known = sizeof Types / sizeof Types[0];
        if (pick % 64 >= known) {
            const u16 type = Refused[pick % (sizeof Refused / sizeof Refused[0])];
            wire += char(type >> 8);
            wire += char(type);
            continue;
        }
        const TypeInfo& t = Types[pick % 64];
        std::string header(t.headerLength, '\0');
        for (size_t i = 2; i < t.headerLength && pos < size; ++i) header[i] = char(in[pos++]);
        header[0] = char(t.type >> 8);
        header[1] = char(t.type);
        u8* h = reinterpret_cast<u8*>(header.data());
        const u32 p = length == 255 && t.lengthWidth == 4 ? 0x100001 : length;
        if (t.lengthWidth == 4) putBe32(h + t.lengthOffset, p);
        if (t.lengthWidth == 2) putBe16(h + t.lengthOffset, u16(p));
        wire += header;
        for (u32 i = 0; t.lengthWidth && i < p && i < 255; ++i) wire += char(pos < size ? in[pos++] : i);
    }
    return wire;
}

struct Harness {
    void onPacket(std::shared_ptr<PacketStream>, int, Ptr<Buffer> header, Ptr<Buffer> payload) {
        Seen s{std::string(header->data(), header->size()), bool(payload), ""};
        if (payload) s.payload.assign(payload->data(), payload->size());
        seen.push_back(std::move(s));
    }
    void onClose(std::shared_ptr<PacketStream>, int) { ++closes; }

    std::vector<Seen> seen;
    int closes = 0;
};

int listener() {
    static int fd = -1;
    if (fd >= 0) return fd;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) abort();
    return fd;
}

// A connected loopback pair: the peer end (blocking) and the stream's end (non-blocking).
void connectedPair(int& peer, int& local) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(listener(), reinterpret_cast<sockaddr*>(&a), &length) != 0) abort();
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
    local = ::accept4(listener(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (local < 0) abort();
}

int waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Runs the reactor until the stream has read what is waiting (or has stopped reading).
void drain(SelectReactor& reactor, int fd) {
    for (int i = 0; i < 100000 && reactor.registered_mask(fd) != 0 && waiting(fd) > 0; ++i) {
        if (reactor.work_pending(TimeValue(0))) reactor.perform_work();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool parkFirst = data[0] & 1;
    const size_t splitCount = size_t((data[0] >> 1) & 7) + 1;
    if (size < 1 + splitCount) return 0;
    std::vector<size_t> splits;
    for (size_t i = 0; i < splitCount; ++i) splits.push_back(size_t(data[1 + i]) + 1);
    std::string built;
    const u8* wire = data + 1 + splitCount;
    size_t wireSize = size - 1 - splitCount;
    if (data[0] & 0x10) {
        built = framed(wire, wireSize);
        wire = reinterpret_cast<const u8*>(built.data());
        wireSize = built.size();
    }

    SelectReactor reactor;
    Harness h;
    int peer = -1, local = -1;
    connectedPair(peer, local);
    auto packetCb = makeCallback<&Harness::onPacket>(&h);
    auto closeCb = makeCallback<&Harness::onClose>(&h);
    auto stream = std::make_shared<PacketStream>(&reactor, local, parkFirst ? PacketStream::PacketCallback() : packetCb,
                                                 closeCb, TimeValue(0));
    size_t fed = 0;
    // Once the stream has stopped reading, nothing more needs to go out.
    for (size_t i = 0; fed < wireSize && reactor.registered_mask(local) != 0; ++i) {
        const size_t n = std::min(splits[i % splits.size()], wireSize - fed);
        if (::send(peer, wire + fed, n, MSG_NOSIGNAL) != long(n)) abort();
        fed += n;
        drain(reactor, local);
    }
    ::close(peer);
    for (int i = 0; i < 1000 && h.closes == 0; ++i) {
        if (reactor.work_pending(TimeValue(1000))) reactor.perform_work();
    }
    if (parkFirst) {
        stream->setPacketCallback(packetCb);
        if (reactor.work_pending(TimeValue(0))) reactor.perform_work();
    }
    // The stream always ends (refused input or end of stream) and is told so exactly once.
    if (h.closes != 1) abort();
    if (h.seen != reference(wire, wireSize)) abort();
    stream->close();
    return 0;
}
