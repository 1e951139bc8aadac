#include "core/Resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>

#include <cstring>
#include <memory>
#include <utility>

#include "core/Exception.h"
#include "core/SelectReactor.h"
#include "platform/Ipv4Address.h"

namespace kestiv {

namespace {

struct TestServers {
    std::string servers;
    int timeoutMs = 0;
    int tries = 0;
};

TestServers& testServers() {
    static TestServers settings;
    return settings;
}

// c-ares wants one initialisation per process before its first channel. It is never undone:
// channels may live until the process ends.
bool libraryReady() {
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    return status == ARES_SUCCESS;
}

}  // namespace

struct Resolver::LookupRecord {
    Resolver* owner;
    std::string name;  // as the caller gave it
    SuccessCallback onSuccess;
    FailureCallback onFailure;
};

// Keeps the resolver alive across a c-ares call whose callbacks may release it, and counts the
// reference so ownerHolds() can tell whether anyone else still does.
class Resolver::Hold {
public:
    explicit Hold(Resolver& resolver) : self_(resolver.refcount > 0 ? &resolver : nullptr) {
        if (self_) ++self_->heldBySelf_;
    }
    ~Hold() {
        if (self_) --self_->heldBySelf_;
    }

private:
    Ptr<Resolver> self_;
};

template <typename Work>
void Resolver::underHold(Work work) {
    std::exception_ptr error;
    {
        Hold hold(*this);
        work();
        armTimer();
        error = std::exchange(caught_, nullptr);
    }  // the last reference may go here: no member is touched below
    if (error) std::rethrow_exception(error);
}

Resolver::Resolver() : reactor(SelectReactor::instance()) {
    timer_ = new Timer(reactor, makeCallback<&Resolver::onTimer>(this));
    if (!libraryReady()) throw "ares_init failed";

    ares_options options{};
    int optmask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &Resolver::onSocketState;
    options.sock_state_cb_data = this;
    const TestServers& test = testServers();
    char dnsOnly[] = "b";
    if (!test.servers.empty()) {
        options.lookups = dnsOnly;
        optmask |= ARES_OPT_LOOKUPS;
        if (test.timeoutMs > 0) options.timeout = test.timeoutMs, optmask |= ARES_OPT_TIMEOUTMS;
        if (test.tries > 0) options.tries = test.tries, optmask |= ARES_OPT_TRIES;
    }
    if (ares_init_options(&channel, &options, optmask) != ARES_SUCCESS) throw "ares_init failed";
    if (!test.servers.empty() && ares_set_servers_ports_csv(channel, test.servers.c_str()) != ARES_SUCCESS) {
        ares_destroy(channel);
        throw "ares_init failed";
    }
}

Resolver::~Resolver() {
    destroying_ = true;
    timer_->cancel();
    // c-ares calls every pending look-up back with ARES_EDESTRUCTION (onHost then only frees its
    // record) and reports each socket it closes (onSocketState takes it out of the reactor).
    ares_destroy(channel);
    for (const auto& [fd, mask] : interest_) reactor->remove_handler(fd, mask);
}

void Resolver::setServersForTesting(const std::string& servers, int timeoutMs, int tries) {
    testServers() = TestServers{servers, timeoutMs, tries};
}

void Resolver::resolve(std::string name, SuccessCallback onSuccess, FailureCallback onFailure) {
    // An embedded NUL would have c-ares look up a shorter name than the one reported back.
    if (name.empty() || name.find('\0') != std::string::npos) {
        onFailure(name);
        return;
    }
    if (u32 dotted = 0; parseIpv4Address(name, dotted)) {
        onSuccess(name, dotted);
        return;
    }
    // A trailing dot makes the name absolute, so no search domain is appended to it.
    std::string absolute = name.back() == '.' ? name : name + '.';
    auto record = std::make_unique<LookupRecord>(LookupRecord{this, std::move(name), onSuccess, onFailure});
    underHold([&] { ares_gethostbyname(channel, absolute.c_str(), AF_INET, &Resolver::onHost, record.release()); });
}

void Resolver::handle_input(int fd) { process(fd, ARES_SOCKET_BAD); }

void Resolver::handle_output(int fd) { process(ARES_SOCKET_BAD, fd); }

// The reactor reports errors and hang-ups as readiness of the registered kinds as well.
void Resolver::handle_exception(int) {}

void Resolver::handle_timeout(const TimeValue&, int) { throw Exception("should never happen", __FILE__, __LINE__); }

void Resolver::handle_notify() { throw Exception("should never happen", __FILE__, __LINE__); }

void Resolver::onTimer(Timer*) { process(ARES_SOCKET_BAD, ARES_SOCKET_BAD); }

void Resolver::process(int readFd, int writeFd) {
    underHold([&] { ares_process_fd(channel, readFd, writeFd); });
}

// c-ares's time-outs run only inside its processing calls, so the reactor wakes it when the
// earliest try is due; otherwise a look-up whose server stays silent would never end.
void Resolver::armTimer() {
    timeval storage;
    const timeval* next = ares_timeout(channel, nullptr, &storage);
    if (!next) {
        timer_->cancel();
        return;
    }
    const u64 ms = u64(next->tv_sec) * 1000 + (u64(next->tv_usec) + 999) / 1000;
    timer_->schedule(TimeValue::fromMilliseconds(ms));
}

void Resolver::onSocketState(void* data, int fd, int readable, int writable) {
    auto* self = static_cast<Resolver*>(data);
    try {
        self->updateInterest(fd, (readable ? Reactor::ReadMask : 0) | (writable ? Reactor::WriteMask : 0));
    } catch (...) {
        // No exception may unwind through c-ares; it is thrown again once c-ares has returned.
        if (!self->caught_ && !self->destroying_) self->caught_ = std::current_exception();
    }
}

// Makes the reactor's interest in `fd` exactly `wanted`; 0 means c-ares is about to close it.
void Resolver::updateInterest(int fd, int wanted) {
    auto it = interest_.find(fd);
    const int had = it == interest_.end() ? 0 : it->second;
    if (had & ~wanted) reactor->remove_handler(fd, had & ~wanted);
    if (wanted & ~had) reactor->register_handler(fd, this, wanted & ~had);
    if (wanted)
        interest_[fd] = wanted;
    else if (it != interest_.end())
        interest_.erase(it);
}

void Resolver::onHost(void* arg, int status, int, hostent* host) {
    std::unique_ptr<LookupRecord> record(static_cast<LookupRecord*>(arg));
    Resolver& self = *record->owner;
    if (!self.ownerHolds()) return;
    try {
        self.finish(*record, status, host);
    } catch (...) {
        if (!self.caught_) self.caught_ = std::current_exception();
    }
}

void Resolver::finish(LookupRecord& record, int status, const hostent* host) {
    if (status == ARES_SUCCESS && host && host->h_addrtype == AF_INET && host->h_length == 4 &&
        host->h_addr_list && host->h_addr_list[0]) {
        u32 address;
        std::memcpy(&address, host->h_addr_list[0], sizeof address);
        record.onSuccess(record.name, ntohl(address));
    } else {
        record.onFailure(record.name);
    }
}

// False once the owner has let go: during destruction, or inside a c-ares call in which only the
// resolver's own Hold still keeps it alive.
bool Resolver::ownerHolds() const { return !destroying_ && (refcount == 0 || refcount > heldBySelf_); }

}  // namespace kestiv
