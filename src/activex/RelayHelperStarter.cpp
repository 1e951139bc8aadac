#include "activex/RelayHelperStarter.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "activex/WaitSetting.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/SocketHandle.h"
#include "platform/SocketWait.h"
#include "platform/com/MessageBox.h"
#include "platform/registry/WinReg.h"

using namespace kestiv;

namespace {

constexpr std::string_view announcementPrefix = "http://127.0.0.1:";

// Helpers started and not yet reaped, with the places taken for helpers about to start.
std::atomic<int> liveHelpers{0};

// One of the process's places for a live helper: taken before a helper starts and given back by
// its reaper, or here when no helper starts after all.
class HelperPlace {
public:
    HelperPlace() {
        int live = liveHelpers.load();
        do {
            if (live >= RelayHelperStarter::maxLiveHelpers) return;
        } while (!liveHelpers.compare_exchange_weak(live, live + 1));
        taken_ = true;
    }
    ~HelperPlace() {
        if (taken_) --liveHelpers;
    }
    HelperPlace(const HelperPlace&) = delete;
    HelperPlace& operator=(const HelperPlace&) = delete;

    explicit operator bool() const { return taken_; }
    // Helper `pid` runs in this place until its reaper gives the place back.
    void handToReaper(int pid) {
        reapInBackground(pid, [] { --liveHelpers; });
        taken_ = false;
    }

private:
    bool taken_ = false;
};

// A listener on 127.0.0.1 at a port the system chooses (backlog 1), and that port.
bool listenOnLoopback(SocketHandle& listener, int& port) {
    listener.reset(createTcpSocket());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in bound{};
    if (!listener || bindSocket(listener.get(), address) != 0 || listenSocket(listener.get(), 1) != 0 ||
        !socketLocalAddress(listener.get(), bound)) {
        return false;
    }
    port = ntohs(bound.sin_port);
    return true;
}

void registryError() {
    MessageBoxA(nullptr, "Registry Error: Please reinstall Kestiv", "Kestiv ActiveX Control", MB_OK);
}

// Starts the first program that can be started; its process id, or -1.
int startHelper(const std::string& folder, int port, const std::string& url) {
    for (const char* program : RelayHelperStarter::programs) {
        const std::string path = folder + "/" + program;
        if (path.size() > RelayHelperStarter::maxProgramPathLength) continue;
        int error = 0;
        const int pid = spawnProgram(path, {program, std::to_string(port), url}, error);
        if (pid > 0) return pid;
    }
    return -1;
}

// Reads the helper's connection until it closes, the text is full or the deadline passes.
std::optional<std::string> readAnnouncement(int listener, SteadyClock::time_point deadline) {
    auto msLeft = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        return left.count() > 0 ? int(left.count()) : 0;
    };
    if (!waitForSocket(listener, kestiv::SocketReadiness::Readable, msLeft())) return std::nullopt;
    SocketHandle connection(acceptSocket(listener, nullptr));
    if (!connection) return std::nullopt;
    std::string text;
    char buffer[RelayHelperStarter::maxAnnouncementLength];
    while (text.size() < RelayHelperStarter::maxAnnouncementLength) {
        const long n = recvSocket(connection.get(), buffer, RelayHelperStarter::maxAnnouncementLength - text.size());
        if (n == 0) break;
        if (n > 0) {
            text.append(buffer, size_t(n));
        } else if (socketError() != WSAEWOULDBLOCK || !waitForSocket(connection.get(), kestiv::SocketReadiness::Readable, msLeft())) {
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace

bool RelayHelperStarter::acceptableUrl(std::string_view url) {
    if (url.size() > maxUrlLength || url.substr(0, 7) != "http://") return false;
    for (unsigned char c : url) {
        if (c < 0x21 || c == 0x7F || c == '"' || c == '\'') return false;
    }
    return true;
}

bool RelayHelperStarter::acceptableAnnouncement(std::string_view text) {
    return text.substr(0, announcementPrefix.size()) == announcementPrefix;
}

std::optional<std::string> RelayHelperStarter::installDir() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestiv\\Player", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        registryError();
        return std::nullopt;
    }
    unsigned char data[maxInstallDirBytes];
    std::uint32_t size = sizeof data;
    std::uint32_t type = REG_NONE;
    const long r = RegQueryValueExA(key, "InstallDir", nullptr, &type, data, &size);
    RegCloseKey(key);
    std::string folder;
    if (r == ERROR_SUCCESS && type == REG_SZ) {
        folder.assign(reinterpret_cast<const char*>(data), size);
        folder.resize(folder.find('\0') == std::string::npos ? folder.size() : folder.find('\0'));
    }
    if (!isAbsoluteDirectory(folder)) {
        registryError();
        return std::nullopt;
    }
    return folder;
}

int RelayHelperStarter::announcementMs() {
    return int(waitSetting("KESTIV_TEST_ANNOUNCE_MS", std::chrono::milliseconds(defaultAnnouncementMs)).count());
}

std::optional<std::string> RelayHelperStarter::start(const std::string& url) {
    if (!acceptableUrl(url)) return std::nullopt;
    HelperPlace place;
    if (!place) return std::nullopt;  // as many helpers live as the process allows
    SocketHandle listener;
    int port = 0;
    if (!listenOnLoopback(listener, port)) return std::nullopt;
    const std::optional<std::string> folder = installDir();
    if (!folder) return std::nullopt;
    const int pid = startHelper(*folder, port, url);
    if (pid < 0) return std::nullopt;
    // The helper outlives this call; a thread of the module reaps it, and the module stays loaded
    // until that thread has been joined (AfxOleCanExitApp).
    place.handToReaper(pid);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(announcementMs());
    std::optional<std::string> announcement = readAnnouncement(listener.get(), deadline);
    if (!announcement || !acceptableAnnouncement(*announcement)) return std::nullopt;
    return announcement;
}
