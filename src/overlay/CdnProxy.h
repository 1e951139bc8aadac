// DonetNode::CdnProxy: fetches late chunks from the announced CDN host over one keep-alive link.
#pragma once

#include <deque>
#include <string>

#include "core/Buffer.h"
#include "core/Callback.h"
#include "core/Packet.h"
#include "core/PersistentHttpConnection.h"
#include "core/Ptr.h"
#include "core/Types.h"
#include "overlay/DonetNode.h"

namespace kestiv {

// Each chunk lives on the host as a whole frame message (22-byte header and payload) under
// "/<prefix>/buffers/<channel>_<ten-digit id>". A good reply becomes a frame with no sender
// handed to the owner, as if a partner had sent it; everything else counts as a failure, and
// the owner hears which chunk failed so that it can ask for it again. Held through Ptr by its
// DonetNode; releasing it releases the connection, after which no callback comes. Engine worker
// thread only.
class DonetNode::CdnProxy : public PtrInterface<DonetNode::CdnProxy> {
public:
    using FrameCallback = Callback<void(Ptr<Packet> frame)>;
    using FailureCallback = Callback<void(u32 id)>;

    static constexpr u32 HostSize = 64;
    static constexpr u32 MaxPending = 11;
    // Requests longer than this are not sent.
    static constexpr u32 RequestLimit = 2000;
    static constexpr const char* SitePrefix = "kestiv";
    static constexpr u16 Port = 80;

    CdnProxy(FrameCallback owner, FailureCallback failed);
    ~CdnProxy() override;
    CdnProxy(const CdnProxy&) = delete;
    CdnProxy& operator=(const CdnProxy&) = delete;

    // `hostAndFlag`: the 64 host bytes and the flag byte of a 0x790C. The same text again
    // changes nothing; another resets the failure count, replaces the connection and, when the
    // name is not empty, moves the pending fetches to the new connection.
    void announce(const char hostAndFlag[HostSize + 1]);
    // Asks for one chunk. With 11 fetches pending, no host, or a request that would not fit,
    // nothing is sent and it counts as a failure.
    void fetch(const std::string& channel, u32 id);
    // The connection's response callback; answers match fetches by order.
    void onReply(const std::string& request, int status, const std::string& header, Ptr<Buffer> body);

    // The announced host; empty when none.
    std::string host() const;
    bool hasHost() const { return host_[0] != 0; }
    u32 failures() const { return failures_; }
    u32 pendingCount() const { return u32(pending_.size()); }
    // The request text for `id` of `channel`; empty when it would not fit.
    std::string requestText(const std::string& channel, u32 id) const;

private:
    struct PendingFetch {
        std::string channel;
        u32 id;
    };

    void fail(u32 id);

    char host_[HostSize + 1] = {};  // the name and, last, the announcement's flag byte
    u32 failures_ = 0;
    Ptr<PersistentHttpConnection> connection_;
    std::deque<PendingFetch> pending_;
    FrameCallback owner_;
    FailureCallback failed_;
};

}  // namespace kestiv
