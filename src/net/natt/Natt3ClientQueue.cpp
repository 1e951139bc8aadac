// The NAT client's request queue: newest first, one request at a time, refusals paced.
#include "net/natt/NattHooks.h"
#include "net/natt/NattTiming.h"
#include "net/natt/Natt3Client.h"

namespace kestiv {

// The request side counts as idle only while the control engine's proxy reports Idle; processQueue
// starts nothing otherwise.
bool Natt3Client::requestSideIdle(const Ptr<NattTraversalEngine>& engine) const {
    return engine->proxy()->requestState() == RendezvousProxy::Idle;
}

void Natt3Client::requestConnection(const EndPoint& control, const EndPoint& data) {
    // A pair that is already queued keeps its place and is not reported again.
    for (const ConnectionRequest& r : queue_)
        if (r.control == control && r.data == data) return;
    queue_.push_front({control, data, TimeValue(0), TimeValue(0)});
    // The reported length includes the new entry; the first request reports 1.
    NattHooks::current().requestQueued(461, u16(queue_.size()), control, data);
    // Holds a reference, so the client stays alive while processQueue runs owner callbacks.
    Ptr<Natt3Client> self(this);
    processQueue();
}

void Natt3Client::reportFailed(const ConnectionRequest& request) {
    // Both streams null tells the owner that this pair failed.
    peerStreams_(request.control, nullptr, request.data, nullptr);
}

// Drops requests beyond the limit (oldest first) and requests first started too long ago.
void Natt3Client::dropExpired() {
    // The oldest entries sit at the back; e.g. with 22 queued and a limit of 20, the two oldest
    // are reported failed. Each is copied before the pop, because the callback runs after it.
    while (queue_.size() > QueueLimit) {
        const ConnectionRequest last = queue_.back();
        queue_.pop_back();
        reportFailed(last);
    }
    const TimeValue now = TimeValue::steadyNow();
    while (!queue_.empty()) {
        const ConnectionRequest& front = queue_.front();
        // Only the front is checked: the loop stops at the first request that was never started or
        // is still within the expiry.
        if (front.firstStarted == TimeValue(0) || now - front.firstStarted <= NattTiming::current().requestExpiry)
            break;
        const ConnectionRequest expired = front;
        queue_.pop_front();
        reportFailed(expired);
    }
}

void Natt3Client::processQueue() {
    dropExpired();
    const TimeValue pacing = pacingInterval();
    // The request side is busy, so the pacing timer is armed to retry later instead of starting a
    // second request.
    if (!requestSideIdle(controlEngine_)) {
        if (!pacingTimer_->armed()) pacingTimer_->schedule(pacing);
        return;
    }
    if (queue_.empty()) {
        current_ = ConnectionRequest();
        return;
    }
    const ConnectionRequest& front = queue_.front();
    // E.g. pacing 60 s and a front refused 20 s ago: nothing starts, and the timer is armed for a
    // full interval.
    if (front.lastRefused != TimeValue(0) && TimeValue::steadyNow() - front.lastRefused < pacing) {
        if (!pacingTimer_->armed()) pacingTimer_->schedule(pacing);
        current_ = ConnectionRequest();
        return;
    }
    startFront();
}

void Natt3Client::startFront() {
    current_ = queue_.front();
    queue_.pop_front();
    // The first start time is kept across restarts, so dropExpired measures age from the first
    // attempt.
    if (current_.firstStarted == TimeValue(0)) current_.firstStarted = TimeValue::steadyNow();
    requestTimer_->schedule(NattTiming::current().sideWait);
    NattHooks::current().traversalStarted(nattstat::ControlTraversalStarted, 529, current_.control,
                                          direction_ ? 1 : 0);
    const EndPoint control = current_.control;
    if (direction_) controlEngine_->requestTraversal(control);
    else controlEngine_->requestReverseTraversal(control);
}

void Natt3Client::deliverPeerStreams(bool answer, bool byControl) {
    Pair& side = answer ? answer_ : request_;
    // Removes a queued copy of the delivered pair, so it is not started again.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->control == side.control && it->data == side.data) {
            queue_.erase(it);
            break;
        }
    }
    // Local copies keep both streams alive through the callback, because the side's references are
    // reset afterwards.
    const std::shared_ptr<PacketStream> control = side.controlStream, data = side.dataStream;
    try {
        peerStreams_(side.control, control, side.data, data);
        // The statistics code tells the side apart and which stream completed the pair; e.g.
        // answer side completed by data gives 313.
        const u16 code = byControl ? (answer ? 130 : 162) : (answer ? 313 : 347);
        NattHooks::current().peerConnected(code, side.control, control->peerAddress(), side.data,
                                           data->peerAddress());
    } catch (...) {
        // the pair is the owner's now, whatever it made of it
    }
    side.controlStream.reset();
    side.dataStream.reset();
    if (answer) {
        answerTimer_->cancel();
        resetAnswerSide();
    } else {
        // Only the request side drives the queue, so the next request is started only after a
        // request-side delivery.
        resetRequestSide();
        processQueue();
    }
}

}  // namespace kestiv
