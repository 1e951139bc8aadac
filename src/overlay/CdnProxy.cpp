/*
 * Fetches chunks over one persistent HTTP connection to the announced host. announce records the
 * host and opens the connection. fetch queues a pending entry and sends a GET. onReply pairs each
 * response with the oldest pending entry, checks it, and hands a frame packet to the owner. Every
 * refusal raises failures_ and tells the failed callback which id failed.
 */
#include "overlay/CdnProxy.h"

#include <cstdio>
#include <cstring>

#include "core/Bytes.h"
#include "core/MessageTypes.h"
#include "core/SelectReactor.h"

namespace kestiv {

using msg::FrameLayout;

DonetNode::CdnProxy::CdnProxy(FrameCallback owner, FailureCallback failed)
    : owner_(owner), failed_(failed) {}

DonetNode::CdnProxy::~CdnProxy() { connection_.reset(); }

std::string DonetNode::CdnProxy::host() const { return std::string(host_, strnlen(host_, HostSize)); }

void DonetNode::CdnProxy::announce(const char hostAndFlag[HostSize + 1]) {
    // All 65 bytes are compared, so a change to the flag byte alone also counts as a new
    // announcement.
    if (std::strncmp(hostAndFlag, host_, HostSize + 1) == 0) return;
    std::memcpy(host_, hostAndFlag, HostSize + 1);
    failures_ = 0;
    // The old connection is released first, and no reply comes from it after that.
    connection_.reset();
    const std::string name = host();
    if (name.empty()) return;  // the node stops using the route; pending entries stay
    try {
        connection_ = new PersistentHttpConnection(SelectReactor::instance(), name, Port);
    } catch (const char*) {
        return;  // no resolver channel: every fetch fails and the node falls back to the root
    }
    // fetch appends to pending_ again, so the old entries are swapped out first and then each one
    // is re-sent.
    std::deque<PendingFetch> again;
    again.swap(pending_);
    for (const PendingFetch& f : again) fetch(f.channel, f.id);
}

std::string DonetNode::CdnProxy::requestText(const std::string& channel, u32 id) const {
    char text[RequestLimit];
    // For channel "abc" and id 42, the path is "/kestiv/buffers/abc_0000000042".
    const int n = std::snprintf(text, sizeof text, "GET /%s/buffers/%s_%010u HTTP/1.1\r\nHost: %s\r\n\r\n",
                                SitePrefix, channel.c_str(), id, host().c_str());
    // Text that would be cut off at 2000 bytes gives an empty string, which fetch treats as a
    // failure.
    if (n < 0 || u32(n) >= sizeof text) return std::string();
    return std::string(text, size_t(n));
}

void DonetNode::CdnProxy::fetch(const std::string& channel, u32 id) {
    const std::string text = requestText(channel, id);
    if (text.empty() || !connection_ || pending_.size() >= MaxPending) return fail(id);
    pending_.push_back({channel, id});
    connection_->request(text, makeCallback<&CdnProxy::onReply>(this));
}

void DonetNode::CdnProxy::onReply(const std::string&, int status, const std::string&, Ptr<Buffer> body) {
    // The Ptr keeps the proxy alive while owner or failure callbacks drop the owner's reference.
    Ptr<CdnProxy> keep(this);
    if (pending_.empty()) return;  // nothing asked: an answer for a replaced connection
    const u32 asked = pending_.front().id;
    pending_.pop_front();
    const u8* bytes = body ? reinterpret_cast<const u8*>(body->data()) : nullptr;
    const u32 size = body ? body->size() : 0;
    // The checks are: status 200, at least a full header, a declared payload length plus the
    // header equal to the body size (summed in 64 bits), type 0x5000, and the id that was asked
    // for.
    const bool accepted = status == 200 && size >= u32(FrameLayout::Length) &&
                          u64(getBe32(bytes + FrameLayout::PayloadLength)) + FrameLayout::Length == size &&
                          getBe16(bytes) == msg::MpegFrame && getBe32(bytes + FrameLayout::Id) == asked;
    if (!accepted) return fail(asked);
    const u32 payloadSize = size - FrameLayout::Length;
    Ptr<Buffer> payload(new Buffer(payloadSize, body->data() + FrameLayout::Length));
    // The header bytes come from the body. NodeId() leaves the sender empty.
    owner_(Ptr<Packet>(new Packet(NodeId(), FrameLayout::Length, bytes, payload)));
}

void DonetNode::CdnProxy::fail(u32 id) {
    ++failures_;
    if (failed_) failed_(id);
}

}  // namespace kestiv
