// LbControl: quorvant's command connection to its controller: text requests in, one reply line each out.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "broadcast/Quorvant.h"
#include "core/Connector.h"
#include "core/EventHandler.h"
#include "core/Ptr.h"
#include "core/Reactor.h"
#include "core/Timer.h"
#include "core/Types.h"
#include "platform/SocketHandle.h"

// Connects to the controller on 127.0.0.1 (six attempts, 0.5 s apart) and serves its requests:
// lines ended by "\n", split at single blanks, the first token the command. Each request gets
// one reply, in order. The program lives as long as this connection: when it ends, when the
// controller cannot be reached or on "quit", finished() becomes true with exit status 0.
// Lines longer than 4096 bytes are answered as unknown commands; while 64 KiB of replies wait
// for the controller, no further request is read.
class LbControl : public PtrInterface<LbControl>, public kestiv::Event_Handler {
public:
    static constexpr size_t ReceiveSize = 500;
    static constexpr size_t MaxLineLength = 4096;
    static constexpr size_t MaxBacklog = 65536;
    static constexpr int MaxRetries = 5;

    // `supervisor` serves the broadcast commands and must outlive the connection.
    LbControl(kestiv::Reactor* reactor, const sockaddr_in& controller, kestiv::Quorvant* supervisor);
    ~LbControl() override;
    LbControl(const LbControl&) = delete;
    LbControl& operator=(const LbControl&) = delete;

    // Starts a connect attempt (5 s time-out); a failure is retried 0.5 s later.
    void connect();

    // True once the program should end; exitStatus() then says with which status.
    bool finished() const { return exitStatus_ >= 0; }
    int exitStatus() const { return exitStatus_; }
    int retryCount() const { return retryCount_; }
    // Reply bytes not yet written to the controller.
    size_t backlog() const { return output_.size(); }

    // The reply to one request line (without its "\n"). "quit" answers "ok\n" and asks the
    // program to end once that reply is written.
    std::string execute(const std::string& line);

    void handle_input(int fd) override;
    void handle_output(int fd) override;
    // The connection is over: closes it and ends the program.
    void handle_exception(int fd) override;
    void handle_timeout(const kestiv::TimeValue& now, int arg) override;
    void handle_notify() override;

private:
    void onConnected(kestiv::Ptr<kestiv::Connector> connector, const sockaddr_in& target, int fd);
    void onRetryTimer(kestiv::Timer* timer);
    void armRetry();
    void runLines();
    void serveLine(const std::string& line);
    void queueReply(const std::string& text);
    bool sendOutput();
    void updateInterest();
    void end(int status);
    std::string startBroadcast(const std::vector<std::string>& tokens);
    std::string stopBroadcast(const std::vector<std::string>& tokens);
    std::string counter(kestiv::u64 (kestiv::BroadcastSession::*read)() const) const;

    kestiv::Reactor* reactor_;
    sockaddr_in controller_;
    kestiv::Quorvant* supervisor_;
    kestiv::Ptr<kestiv::Connector> connector_;
    kestiv::SocketHandle fd_;
    kestiv::Ptr<kestiv::Timer> retryTimer_;
    kestiv::u16 retryCount_ = 0;
    std::string output_;
    std::string input_;
    bool discardingLine_ = false;  // the current line passed the length bound
    bool quitRequested_ = false;
    int mask_ = 0;                 // interest registered for fd_
    int exitStatus_ = -1;
};
