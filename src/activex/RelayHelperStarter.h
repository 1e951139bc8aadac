// RelayHelperStarter: starts the relay helper program for one HTTP fallback stream and returns
// the local URL the helper announces for the media player.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class RelayHelperStarter {
public:
    // The helper programs, tried in this order, in the install folder.
    static constexpr const char* programs[] = {"kst_hfax", "kst_hfs"};
    static constexpr std::size_t maxUrlLength = 2048;
    static constexpr std::size_t maxAnnouncementLength = 999;
    static constexpr std::size_t maxInstallDirBytes = 261;  // with the terminating zero
    static constexpr std::size_t maxProgramPathLength = 261;
    static constexpr int defaultAnnouncementMs = 3000;
    // Helpers of the process alive at once (started, not yet reaped). Page script may call for
    // helpers in a loop and each one lives at least its 15 s wait for a player; one page needs a
    // single helper at a time, and a few more cover a retry or a second page while older ones end.
    static constexpr int maxLiveHelpers = 4;

    // Listens on 127.0.0.1, starts the first helper program that can be started with the
    // listener's port and `url` as its arguments (no shell, no inherited descriptors; reaped when
    // it ends), and returns what the helper sends back before it closes the connection. Null when
    // the URL is refused, maxLiveHelpers helpers live already (nothing is started), the listener
    // fails, the install folder is missing from the registry (a message box says so), no program
    // starts, or the announcement does not come in time, fails or is not a loopback URL. The
    // helper keeps running after the call. Blocks the caller for at most the announcement time.
    static std::optional<std::string> start(const std::string& url);

    // An "http://" URL of at most maxUrlLength bytes without blanks, control bytes or quotes.
    static bool acceptableUrl(std::string_view url);
    // The helper's announcement must name a URL on 127.0.0.1.
    static bool acceptableAnnouncement(std::string_view text);
    // The install folder: HKEY_LOCAL_MACHINE\Software\Kestiv\Player, value "InstallDir", a REG_SZ
    // of at most maxInstallDirBytes that names an absolute folder. Null (after the registry error
    // message box) otherwise.
    static std::optional<std::string> installDir();
    // How long the helper has to announce itself: defaultAnnouncementMs, or for tests the
    // KESTIV_TEST_ANNOUNCE_MS setting.
    static int announcementMs();
};
