/*
 * Turns each NAT traversal hook call into a StatReporter record, passing the hook's code through
 * unchanged, and answers the request pacing query from the runtime settings. Hooks that receive
 * the record type as a byte cast it straight to StatRecord::Type and build the record for that
 * type; the others choose the type themselves.
 */
#include "overlay/NattStatRecords.h"

#include "overlay/RuntimeSettings.h"
#include "overlay/StatRecord.h"
#include "overlay/StatReporter.h"

namespace kestiv {

namespace {

using Type = StatRecord::Type;

// A plain cast with no range check: the byte must already be a StatRecord::Type value.
Type typeOf(u8 type) { return Type(type); }

}  // namespace

// A function-local static, built on the first call and kept for the life of the process; every
// call installs the same object.
void NattStatRecords::install() {
    static NattStatRecords records;
    NattHooks::install(&records);
}

// Read on every call, not cached.
u32 NattStatRecords::requestPacingSeconds() const { return RuntimeSettings::instance()->natRequestPacingSeconds(); }

void NattStatRecords::endPoint(u8 type, u16 code, const EndPoint& peer) {
    StatReporter::emit(typeOf(type), code, [&] { return StatRecord::endPoint(typeOf(type), peer); });
}

void NattStatRecords::traversalStarted(u8 type, u16 code, const EndPoint& peer, u8 direction) {
    StatReporter::emit(typeOf(type), code, [&] { return StatRecord::traversalStarted(typeOf(type), peer, direction); });
}

void NattStatRecords::requestQueued(u16 code, u16 queueLength, const EndPoint& control, const EndPoint& data) {
    StatReporter::emit(Type::nattRequestQueued, code,
                       [&] { return StatRecord::nattRequestQueued(queueLength, control, data); });
}

void NattStatRecords::peerConnected(u16 code, const EndPoint& control, const sockaddr_in& controlRemote,
                                    const EndPoint& data, const sockaddr_in& dataRemote) {
    StatReporter::emit(Type::nattPeerConnected, code,
                       [&] { return StatRecord::nattPeerConnected(control, controlRemote, data, dataRemote); });
}

// Any type other than nattRequestStreamTimeout is reported as nattRequestFailed.
void NattStatRecords::requestPair(u8 type, u16 code, const EndPoint& control, const EndPoint& data) {
    if (typeOf(type) == Type::nattRequestStreamTimeout)
        StatReporter::emit(Type::nattRequestStreamTimeout, code,
                           [&] { return StatRecord::nattRequestStreamTimeout(control, data); });
    else
        StatReporter::emit(Type::nattRequestFailed, code, [&] { return StatRecord::nattRequestFailed(control, data); });
}

// The record takes no arguments, so the lambda captures nothing.
void NattStatRecords::answerTimeout(u16 code) {
    StatReporter::emit(Type::nattAnswerStreamTimeout, code, [] { return StatRecord::nattAnswerStreamTimeout(); });
}

void NattStatRecords::stream(u8 type, u16 code, const EndPoint& peer, const sockaddr_in& remote,
                             const EndPoint& control, const EndPoint& data) {
    StatReporter::emit(typeOf(type), code,
                       [&] { return StatRecord::stream(typeOf(type), peer, remote, control, data); });
}

void NattStatRecords::connectionReady(u8 type, u16 code, const sockaddr_in& remote) {
    StatReporter::emit(typeOf(type), code, [&] { return StatRecord::connectionReady(typeOf(type), remote); });
}

}  // namespace kestiv
