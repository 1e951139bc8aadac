// Runs two nathost programs against a root played by this test (links and rendezvous service) on
// loopback: they link to each other through traversal and carry a packet. The whole-system NAT
// runs use the same program inside network namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/CrossPlatform.h"
#include "core/NodeId.h"
#include "core/SelectReactor.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/RendezvousService.h"

namespace kestiv {
namespace {

using test::Fd;

// The process-wide reactor, shared by the rendezvous service and every run loop in the test.
SelectReactor& reactor() { return *SelectReactor::instance(); }

// nathost is expected next to the running test binary. If readlink fails the path is empty, rfind
// gives npos, npos + 1 wraps to 0, and only the bare name nathost is left.
std::string nathostPath() {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "nathost";
}

// One nathost process with its standard input and output.
struct Host {
    // The child reads commands from the in pipe and writes lines to the out pipe. O_CLOEXEC closes
    // the raw pipe ends on exec, while the descriptors copied onto 0 and 1 by dup2 stay open.
    Host(const std::string& root, u16 natPort) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const std::string path = nathostPath(), port = std::to_string(natPort);
            execl(path.c_str(), path.c_str(), root.c_str(), port.c_str(), static_cast<char*>(nullptr));
            // Reached only if exec fails; _exit skips the parent's destructors and gtest state
            // that the child inherited.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = Fd(in[1]);
        output = Fd(out[0]);
        // Non-blocking reads let saw() drain whatever has arrived and return when nothing is left.
        fcntl(output.get(), F_SETFL, O_NONBLOCK);
    }
    // A process that was already reaped has pid -1 and is left alone.
    ~Host() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void say(const std::string& line) { ASSERT_GT(write(input.get(), (line + "\n").data(), line.size() + 1), 0); }
    // True once a line starting with `prefix` has come; `line` gets it.
    bool saw(const std::string& prefix, std::string* line = nullptr) {
        char chunk[4096];
        // text keeps all output seen so far and is never trimmed, so a line matched before still
        // matches later; a partial last line is left until its newline arrives.
        for (long n; (n = read(output.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            if (text.compare(at, prefix.size(), prefix) == 0) {
                if (line) *line = text.substr(at, end - at);
                return true;
            }
            at = end + 1;
        }
        return false;
    }
    pid_t pid = -1;
    Fd input, output;
    std::string text;
};

TEST(NathostTest, TwoHostsLinkThroughTraversalAndCarryAPacket) {
    const u32 address = test::processLoopbackAddress(13);
    test::RendezvousService nat(reactor(), address);
    Fd data(bindTcpSocket(makeSockAddr(address, 0))), control(bindTcpSocket(makeSockAddr(address, 0)));
    ASSERT_EQ(::listen(data.get(), 8), 0);
    ASSERT_EQ(::listen(control.get(), 8), 0);
    // The control port goes in second and the data port third, the order NodeId takes.
    const NodeId root(address, test::localPort(control.get()), test::localPort(data.get()));
    std::vector<Fd> links;
    // On every turn, connections waiting on either root listener are accepted and kept in links,
    // so the hosts' links to the root stay open until the test ends; each wait gives up after 20
    // seconds.
    auto run = [&](auto done) {
        return test::runUntil(reactor(), [&] {
            for (int fd : {data.get(), control.get()})
                if (Fd link = test::acceptWithin(fd, TimeValue(0))) links.push_back(std::move(link));
            return done();
        }, TimeValue::fromSeconds(20));
    };

    Host a(root.toString(), nat.port()), b(root.toString(), nat.port());
    std::string idLineA, idLineB;
    ASSERT_TRUE(run([&] { return a.saw("id ", &idLineA) && b.saw("id ", &idLineB); })) << a.text << b.text;
    EXPECT_TRUE(a.saw("root 1"));
    // substr(3) removes the "id " prefix and leaves the id text used in the commands.
    const std::string idA = idLineA.substr(3), idB = idLineB.substr(3);

    a.say("connect " + idB);
    std::string linked;
    ASSERT_TRUE(run([&] { return a.saw("linked " + idB, &linked) && b.saw("linked " + idA); })) << a.text << b.text;
    EXPECT_NE(linked.substr(linked.rfind(' ') + 1), "-1");  // a's link carries its time from the command

    a.say("send " + idB + " hello there");
    ASSERT_TRUE(run([&] { return b.saw("packet 5000 " + idA + " hello there"); })) << b.text;
    a.say("quit");
    ASSERT_TRUE(run([&] { return b.saw("closed " + idA); })) << b.text;
    int status = -1;
    // a must exit by itself after quit; reaping it here and setting pid to -1 stops the destructor
    // from killing it.
    EXPECT_EQ(waitpid(a.pid, &status, 0), a.pid);
    a.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kestiv
