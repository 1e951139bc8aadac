/*
 * Keeps quorvant's command connection to its controller. connect() starts an attempt through a
 * Connector, and a retry timer runs between failures. Once connected, the reactor's input and
 * output events drive the object: received bytes collect in input_, each complete line is
 * executed, and its reply is appended to output_. updateInterest keeps the registered read and
 * write interest in step with that backlog, so reading pauses while 64 KiB of replies wait. The
 * exits below go through end(), which records the exit status once and interrupts the reactor.
 */
#include "broadcast/LbControl.h"

#include <new>

#include "broadcast/CommandArguments.h"
#include "core/Strings.h"
#include "platform/Socket.h"

using namespace kestiv;

namespace {

constexpr u64 ConnectTimeoutMicros = 5000000;
constexpr u64 RetryDelayMicros = 500000;
// The reply to an unrecognised command and to a line over MaxLineLength.
const char* const UnknownCommand = "error|unknown command\n";

}  // namespace

LbControl::LbControl(Reactor* reactor, const sockaddr_in& controller, Quorvant* supervisor)
    : reactor_(reactor), controller_(controller), supervisor_(supervisor) {}

LbControl::~LbControl() {
    // All masks are removed so the reactor no longer dispatches this descriptor to the object.
    if (fd_) reactor_->remove_handler(fd_.get(), Reactor::AllMasks);
}

void LbControl::connect() {
    connector_ = new Connector(reactor_, makeCallback<&LbControl::onConnected>(this), controller_);
    // A non-zero result means the attempt could not start; it is tried again after
    // RetryDelayMicros.
    if (connector_->connect(TimeValue(ConnectTimeoutMicros)) != 0) armRetry();
}

void LbControl::armRetry() {
    retryTimer_ = new Timer(reactor_, makeCallback<&LbControl::onRetryTimer>(this));
    retryTimer_->schedule(TimeValue(RetryDelayMicros));
}

void LbControl::onConnected(Ptr<Connector>, const sockaddr_in&, int fd) {
    // Whatever the outcome, a pending retry timer is dropped; a failed connect (fd -1) arms a new
    // one.
    retryTimer_.reset();
    if (fd == -1) return armRetry();
    fd_.reset(fd);
    connector_.reset();
    updateInterest();
}

void LbControl::onRetryTimer(Timer*) {
    // With MaxRetries 5, timer firings 1 to 5 reconnect and the sixth ends the program. That makes
    // six attempts in all, counting the first.
    if (++retryCount_ > MaxRetries) return end(0);
    connect();
}

void LbControl::handle_input(int) {
    char chunk[ReceiveSize];
    const long n = recvSocket(fd_.get(), chunk, sizeof chunk);
    // Having nothing to read yet is not an error. Zero bytes, meaning the peer closed, or any
    // other failure ends the connection.
    if (n < 0 && socketError() == WSAEWOULDBLOCK) return;
    if (n <= 0) return handle_exception(fd_.get());
    input_.append(chunk, size_t(n));
    runLines();
}

// Serves the complete lines received, in order, while the reply backlog is below its bound.
void LbControl::runLines() {
    // Stopping at the backlog bound leaves unread lines in input_; handle_output resumes them once
    // replies drain.
    while (!finished() && output_.size() < MaxBacklog) {
        const size_t end = input_.find('\n');
        if (end == std::string::npos) break;
        const std::string line = input_.substr(0, end);
        input_.erase(0, end + 1);
        // discardingLine_ marks the tail of an over-long line whose start was already dropped.
        // That tail gets one unknown-command reply, just like a complete line over the limit.
        if (discardingLine_ || line.size() > MaxLineLength) {
            discardingLine_ = false;
            queueReply(UnknownCommand);
        } else {
            serveLine(line);
        }
    }
    // A partial line already past the limit, for example 5000 bytes with no newline, is cleared.
    // Everything up to its newline is then answered once as unknown.
    if (input_.find('\n') == std::string::npos && input_.size() > MaxLineLength) {
        // The line can no longer be a request: forget it up to its end.
        discardingLine_ = true;
        input_.clear();
    }
    // Interest is recomputed because the backlog may have crossed its bound in either direction.
    if (!finished()) updateInterest();
}

void LbControl::serveLine(const std::string& line) {
    queueReply(execute(line));
    // Only a quit that has not already ended the program leads to the final send and exit.
    if (!quitRequested_ || finished()) return;
    // The quit reply gets a single send attempt, and end follows without waiting for the rest of
    // the backlog.
    sendOutput();  // what the socket takes at once
    end(0);
}

std::string LbControl::execute(const std::string& line) {
    const std::vector<std::string> tokens = split(line, " ");
    // An empty line yields an empty command, which is answered as unknown.
    const std::string command = tokens.empty() ? std::string() : tokens[0];
    if (command == "version") return "ok|0.9.4\n";
    if (command == "startBroadcastSession") return startBroadcast(tokens);
    if (command == "stopBroadcastSession") return stopBroadcast(tokens);
    if (command == "bytesReadFromVideoSource") return counter(&BroadcastSession::bytesReadFromVideoSource);
    if (command == "bytesUploaded") return counter(&BroadcastSession::bytesUploaded);
    if (command == "bytesDropped") return counter(&BroadcastSession::bytesDropped);
    if (command == "bytesInFlight") return counter(&BroadcastSession::bytesInFlight);
    if (command == "broadcastState") return supervisor_->stateText() + "\n";
    if (command == "quit") {
        quitRequested_ = true;
        return "ok\n";
    }
    return UnknownCommand;
}

std::string LbControl::startBroadcast(const std::vector<std::string>& tokens) {
    sockaddr_in media{};
    SessionSpec spec;
    int bitrate = 0;
    TimeValue timeout;
    // Exactly five tokens are required: the command, the media host:port, the session spec, the
    // bitrate and the timeout. Any parse failure gives the same error reply.
    if (tokens.size() != 5 || !parseHostPort(tokens[1], media) || !parseSessionSpec(tokens[2], spec) ||
        !parseBitrate(tokens[3], bitrate) || !parseTimeoutSeconds(tokens[4], timeout))
        return "error|invalid startBroadcastSession arguments\n";
    if (!supervisor_->startSession(media, spec.channelId, spec.server, spec.token, timeout, bitrate))
        return "error|failed to start broadcast session\n";
    return "ok|session started\n";
}

std::string LbControl::stopBroadcast(const std::vector<std::string>& tokens) {
    SessionSpec spec;
    if (tokens.size() != 2 || !parseSessionSpec(tokens[1], spec)) return "error|invalid stopBroadcastSession arguments\n";
    if (!supervisor_->stopSession(spec.server, spec.channelId, spec.token))
        return "error|failed to stop broadcast session\n";
    return "ok|session stopped\n";
}

std::string LbControl::counter(u64 (BroadcastSession::*read)() const) const {
    const BroadcastSession* session = supervisor_->session();
    // Without a current session, every counter reads 0.
    return "ok|" + std::to_string(session ? (session->*read)() : 0) + "\n";
}

void LbControl::queueReply(const std::string& text) {
    try {
        output_ += text;
    } catch (const std::bad_alloc&) {
        end(0);
    }
}

// One send of the whole backlog; false when the connection failed.
bool LbControl::sendOutput() {
    // Nothing queued, or no socket, counts as success.
    if (output_.empty() || !fd_) return true;
    const long n = sendSocket(fd_.get(), output_.data(), output_.size());
    if (n < 0 && socketError() == WSAEWOULDBLOCK) return true;
    // A send that takes zero bytes is treated as a failed connection.
    if (n <= 0) return false;
    output_.erase(0, size_t(n));
    return true;
}

void LbControl::handle_output(int) {
    if (!sendOutput()) return handle_exception(fd_.get());
    if (output_.size() < MaxBacklog) runLines();  // lines held back by a full backlog
    updateInterest();
}

// Reads while the backlog is below its bound; writes while replies wait.
void LbControl::updateInterest() {
    if (!fd_ || finished()) return;
    // Read interest is wanted only below the backlog bound, and write interest only while replies
    // wait. For example, 70000 queued bytes give write interest alone.
    const int wanted = (output_.size() < MaxBacklog ? Reactor::ReadMask : 0) |
                       (output_.empty() ? 0 : Reactor::WriteMask);
    // Only the difference from mask_ is registered or removed, so unchanged masks cause no reactor
    // calls.
    if (wanted & ~mask_) reactor_->register_handler(fd_.get(), this, wanted & ~mask_);
    if (mask_ & ~wanted) reactor_->remove_handler(fd_.get(), mask_ & ~wanted);
    mask_ = wanted;
}

void LbControl::handle_exception(int) {
    if (fd_) {
        reactor_->remove_handler(fd_.get(), Reactor::AllMasks);
        fd_.reset();
        mask_ = 0;
    }
    end(0);
}

void LbControl::end(int status) {
    // The first status wins; later calls change nothing.
    if (finished()) return;
    exitStatus_ = status;
    reactor_->interrupt();
}

void LbControl::handle_timeout(const TimeValue&, int) {}

void LbControl::handle_notify() {}
