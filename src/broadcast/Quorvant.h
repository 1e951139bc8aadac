// Quorvant: the broadcast supervisor; keeps the wanted broadcast's parameters and restarts its failed sessions.
#pragma once

#include <netinet/in.h>

#include <string>

#include "broadcast/BroadcastSession.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/TimeValue.h"
#include "core/Timer.h"

namespace kestiv {

// One per process. While a broadcast is wanted (channel id and token stored) a failed session is
// replaced at every tick; a rejected one ends the broadcast. The channel id and token live in
// memory only and never appear in a state or error text.
class Quorvant : public PtrInterface<Quorvant> {
public:
    static constexpr u64 TickMicros = 5000000;

    explicit Quorvant(Reactor* reactor);
    ~Quorvant();
    Quorvant(const Quorvant&) = delete;
    Quorvant& operator=(const Quorvant&) = delete;

    // Sets the running flag and arms the supervision timer (every 5 s).
    void start();
    bool running() const { return running_; }

    // Makes the broadcast wanted and starts a session at once. False when the channel id is not
    // 13 characters, the token not 16, or the session cannot be created; true otherwise, also when
    // its connect fails (the next tick tries again).
    bool startSession(const sockaddr_in& media, const std::string& channelId, const sockaddr_in& server,
                      const std::string& token, TimeValue connectTimeout, int bitrate);
    // Releases the session and forgets the broadcast whatever the arguments; returns whether they
    // matched the stored server address, channel id and token.
    bool stopSession(const sockaddr_in& server, const std::string& channelId, const std::string& token);
    // "ok|" and the session's status, else "error|" and the last error, else "ok|No broadcast session".
    std::string stateText() const;

    // The current session, null when none.
    BroadcastSession* session() const { return session_.get(); }
    const std::string& lastError() const { return lastError_; }

private:
    void createSession();
    void onTick(Timer* timer);
    bool wanted() const { return !channelId_.empty() && !token_.empty(); }

    Reactor* reactor_;
    sockaddr_in mediaAddress_{};
    sockaddr_in serverAddress_{};
    std::string channelId_;
    std::string token_;
    std::string lastError_;
    TimeValue connectTimeout_;
    int bitrate_ = 0;
    bool running_ = false;
    Ptr<Timer> supervisionTimer_;
    Ptr<BroadcastSession> session_;
};

}  // namespace kestiv
