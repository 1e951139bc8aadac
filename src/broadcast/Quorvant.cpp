/*
 * Supervises one live broadcast: startSession stores its parameters and builds a BroadcastSession,
 * and a repeating timer armed by start() checks that session every tick. A rejected session clears
 * the stored channel id and token, so the broadcast is no longer wanted. A failed or missing
 * session is rebuilt from the stored parameters while the broadcast is still wanted. stateText
 * reports the session's status, or else the last error.
 */
#include "broadcast/Quorvant.h"

#include "core/Exception.h"

namespace kestiv {

Quorvant::Quorvant(Reactor* reactor) : reactor_(reactor) {}

Quorvant::~Quorvant() {
    session_.reset();
    supervisionTimer_.reset();
}

void Quorvant::start() {
    running_ = true;
    supervisionTimer_ = new Timer(reactor_, makeCallback<&Quorvant::onTick>(this));
    supervisionTimer_->schedule(TimeValue(TickMicros));
}

bool Quorvant::startSession(const sockaddr_in& media, const std::string& channelId, const sockaddr_in& server,
                            const std::string& token, TimeValue connectTimeout, int bitrate) {
    // Lengths are checked before any field is overwritten, so a rejected call leaves the
    // parameters of a running broadcast untouched.
    if (channelId.size() != BroadcastSession::ChannelIdLength || token.size() != BroadcastSession::TokenLength)
        return false;
    mediaAddress_ = media;
    channelId_ = channelId;
    serverAddress_ = server;
    token_ = token;
    connectTimeout_ = connectTimeout;
    bitrate_ = bitrate;
    try {
        // The parameters are already stored, so even when this returns false the broadcast stays
        // wanted and the next tick retries it.
        createSession();
    } catch (const Exception&) {
        return false;
    }
    return true;
}

bool Quorvant::stopSession(const sockaddr_in& server, const std::string& channelId, const std::string& token) {
    // Only the IPv4 address and port are compared, both in network order; the family and padding
    // fields play no part.
    const bool matches = channelId == channelId_ && token == token_ &&
                         server.sin_addr.s_addr == serverAddress_.sin_addr.s_addr &&
                         server.sin_port == serverAddress_.sin_port;
    session_.reset();
    channelId_.clear();
    token_.clear();
    return matches;
}

std::string Quorvant::stateText() const {
    // A live session takes precedence over lastError_, which survives a restart and is shown only
    // while no session exists.
    if (session_) return "ok|" + session_->statusText();
    if (!lastError_.empty()) return "error|" + lastError_;
    return "ok|No broadcast session";
}

// A session whose connect cannot even start (no socket) is not kept: the next tick tries again.
// A failing socket call throws Exception, which the callers catch; anything else thrown here is
// a broken invariant and ends the program.
void Quorvant::createSession() {
    session_ = new BroadcastSession(reactor_, mediaAddress_, connectTimeout_, channelId_, serverAddress_, token_,
                                    u32(bitrate_));
    try {
        session_->connect();
    } catch (...) {
        session_.reset();
        throw;
    }
}

void Quorvant::onTick(Timer*) {
    // Rescheduled first, so every path through this tick leaves the next tick armed, including the
    // early return for a rejected session.
    supervisionTimer_->schedule(TimeValue(TickMicros));
    // -1 stands for "no session" and matches neither state tested below.
    const int state = session_ ? session_->state() : -1;
    if (state == BroadcastSession::Rejected) {
        session_.reset();
        channelId_.clear();
        token_.clear();
        lastError_ = "Failed to authenticate broadcast session";
        return;
    }
    // The error text is copied now because createSession below replaces the session that holds it.
    if (state == BroadcastSession::Failed) lastError_ = session_->errorText();
    if ((state == BroadcastSession::Failed || !session_) && wanted()) {
        try {
            createSession();
        } catch (const Exception&) {
            // No socket now; the next tick tries again.
        }
    }
}

}  // namespace kestiv
