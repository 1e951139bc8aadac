// Tests of the option parser, the string helpers, the random source and the logging registry.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandLine.h"
#include "core/Exception.h"
#include "support/Throws.h"
#include "core/Logger.h"
#include "core/Random.h"
#include "core/Strings.h"

namespace kestiv {
namespace {

// Each entry gives the option name, its default text and how many following arguments it takes.
// help takes 0 and is set to "true" when present; the others take the next argument.
const OptionSpec Table[] = {
    {"help", "", 0}, {"buffer", "4", 1}, {"id", "0:18888,18888", 1}, {"httpPort", "0", 1},
};

// Owns argument texts so parse() can take char**.
struct Args {
    // The strings are all stored before any pointer is taken. A later emplace_back could move them
    // and leave earlier data() pointers dangling.
    Args(std::initializer_list<const char*> texts) {
        for (const char* t : texts) store.emplace_back(t);
        for (std::string& s : store) ptrs.push_back(s.data());
    }
    char** argv() { return ptrs.data(); }
    int count() const { return int(ptrs.size()); }

    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

TEST(CommandLineTest, DefaultsWhenNothingGiven) {
    CommandLine cl(Table);
    Args a{"plain", "words"};
    // parse returns the number of arguments it consumed as options. Plain words count for nothing,
    // so unset options keep their defaults.
    EXPECT_EQ(cl.parse(a.argv(), a.count(), false), 0);
    EXPECT_EQ(cl.get("buffer"), "4");
    EXPECT_EQ(cl.get("help"), "");
    EXPECT_EQ(cl.get("id"), "0:18888,18888");
}

// A value option takes the very next argument even when it looks like an option. Here that is
// "--id", which makes 2 consumed.
TEST(CommandLineTest, ValueOptionTakesNextArgumentWhateverItIs) {
    CommandLine cl(Table);
    Args a{"--buffer", "--id"};
    EXPECT_EQ(cl.parse(a.argv(), a.count(), false), 2);
    EXPECT_EQ(cl.get("buffer"), "--id");
    EXPECT_EQ(cl.get("id"), "0:18888,18888");
}

// The trailing --buffer has no argument left to take.
TEST(CommandLineTest, MissingValueThrows) {
    CommandLine cl(Table);
    Args a{"--httpPort", "80", "--buffer"};
    EXPECT_TRUE(test::throwsException([&] { cl.parse(a.argv(), a.count(), false); }, "Insufficient parameters"));
}

// The plain word is skipped and the flag alone counts, giving 1.
TEST(CommandLineTest, FlagAfterPlainWordConsumesOne) {
    CommandLine cl(Table);
    Args a{"word", "--help"};
    EXPECT_EQ(cl.parse(a.argv(), a.count(), false), 1);
    EXPECT_EQ(cl.get("help"), "true");
}

// Strict parsing throws on the first unknown name. Lenient parsing counts it: 1 for --nosuch plus
// 2 for each --buffer pair makes 5.
TEST(CommandLineTest, UnknownOptionThrowsOrIsCounted) {
    Args a{"--nosuch", "value", "--buffer", "8", "--buffer", "9"};
    CommandLine strict(Table);
    EXPECT_TRUE(test::throwsException([&] { strict.parse(a.argv(), a.count(), false); }, "Unknown option"));

    CommandLine lenient(Table);
    // "--nosuch" counts; "value" is looked at on its own and skipped; the later buffer wins.
    EXPECT_EQ(lenient.parse(a.argv(), a.count(), true), 5);
    EXPECT_EQ(lenient.get("buffer"), "9");
}

// Asking for a name absent from the table is an error, not an empty default.
TEST(CommandLineTest, GetOfUnknownNameThrows) {
    CommandLine cl(Table);
    EXPECT_TRUE(test::throwsException([&] { cl.get("nosuch"); }, "asked for non-existent option"));
}

// Adjacent, leading and trailing delimiters each yield an empty piece. Empty text yields no
// pieces, and an empty delimiter returns the text whole. Delimiters may span several characters.
TEST(StringsTest, Split) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* delimiter;
        V pieces;
    } cases[] = {
        {"a::b", ":", {"a", "", "b"}},
        {"a:", ":", {"a", ""}},
        {":a", ":", {"", "a"}},
        {"", ":", {}},
        {"a:b", "", {"a:b"}},
        {"GET / HTTP/1.1", " ", {"GET", "/", "HTTP/1.1"}},
        {"a\r\nb\r\n", "\r\n", {"a", "b", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.text, c.delimiter), c.pieces) << c.text;
}

// findFirstNonDigit gives -1 when there is no such character, including on empty text. isAllDigits
// is false on empty text, and a minus sign counts as a non-digit.
TEST(StringsTest, Digits) {
    struct Case {
        const char* text;
        int firstNonDigit;
        bool allDigits;
    } cases[] = {
        {"", -1, false}, {"0123456789", -1, true}, {"12a4", 2, false}, {"x", 0, false}, {"-1", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findFirstNonDigit(c.text), c.firstNonDigit) << c.text;
        EXPECT_EQ(isAllDigits(c.text), c.allDigits) << c.text;
    }
}

// host and port start as "old" and "80". A result of 0 updates only the parts given; a bare number
// is taken as the port. A result of 1 (a second colon or a non-numeric port) leaves both
// untouched.
TEST(StringsTest, SplitHostPort) {
    struct Case {
        const char* text;
        int result;
        const char* host;
        const char* port;
    } cases[] = {
        {"example.org:", 0, "example.org", "80"},
        {":8080", 0, "old", "8080"},
        {"8080", 0, "old", "8080"},
        {"example.org", 0, "example.org", "80"},
        {"example.org:8080", 0, "example.org", "8080"},
        {"", 0, "old", "80"},
        {":", 0, "old", "80"},
        {"example:org", 1, "old", "80"},
        {"a:1:2", 1, "old", "80"},
        {"host:-1", 1, "old", "80"},
    };
    for (const Case& c : cases) {
        std::string host = "old", port = "80";
        EXPECT_EQ(splitHostPort(host, port, c.text), c.result) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// Returns the const char* text nextInt throws for this span, or "" if the call succeeds.
std::string bareText(int span) {
    try {
        Random::instance()->nextInt(0, span);
    } catch (const char* text) {
        return text;
    }
    return "";
}

// nextInt(base, span) draws from [base, base + span), so a span of 1 can only give 5.
TEST(RandomTest, SpanOfOneAlwaysGivesBase) {
    Ptr<Random> r = Random::instance();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(r->nextInt(5, 1), 5);
}

// 4000 draws over a span of 4 must hit every value from 10 to 13. The second loop checks the
// largest span the next test accepts, 0x7FFF, offset from a negative base.
TEST(RandomTest, DrawsStayInRangeAndCoverIt) {
    Ptr<Random> r = Random::instance();
    std::set<int> seen;
    for (int i = 0; i < 4000; ++i) {
        int v = r->nextInt(10, 4);
        ASSERT_GE(v, 10);
        ASSERT_LT(v, 14);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u);
    for (int i = 0; i < 4000; ++i) {
        int v = r->nextInt(-3, 0x7FFF);
        ASSERT_GE(v, -3);
        ASSERT_LT(v, -3 + 0x7FFF);
    }
}

// Zero has its own message. 0x8000, -1 and the most negative int all exceed the allowed size.
TEST(RandomTest, BadSpansThrowBareTexts) {
    EXPECT_EQ(bareText(0), "Random_Rand::nextInt(): Invalid span specified (zero)");
    for (int span : {0x8000, -1, int(0x80000000u)})
        EXPECT_EQ(bareText(span), "Random_Rand::nextInt(): Can't produce a random number of that size") << span;
}

TEST(RandomTest, InstanceIsOneSource) { EXPECT_EQ(Random::instance().get(), Random::instance().get()); }

// Four threads race for the first call. Each must get the same pointer the test thread sees
// afterwards.
TEST(LoggerTest, OneInstanceAcrossThreads) {
    Logger* seen[4] = {};
    std::vector<std::thread> threads;
    for (Logger*& slot : seen) threads.emplace_back([&slot] { slot = Logger::instance(); });
    for (std::thread& t : threads) t.join();
    for (Logger* l : seen) EXPECT_EQ(l, Logger::instance());
}

// The twelve components are registered with ids 0 to 11 in this order. Name lookup is
// case-sensitive, so "donet" gives -1, and no logging is enabled by default.
TEST(LoggerTest, ComponentsRegisteredAndNothingEnabled) {
    const char* names[] = {"REACTOR", "FRAMEWORK", "CLIENT", "BROWSER_PLUGIN", "SERVER", "CONTROL",
                           "MPEG_STREAMER", "HTTP", "NETWORK", "NATT", "SCAMP", "DONET"};
    Logger* log = Logger::instance();
    for (int id = 0; id < 12; ++id) {
        EXPECT_EQ(log->componentId(names[id]), id);
        EXPECT_EQ(log->componentName(id), names[id]);
    }
    EXPECT_EQ(log->componentId("donet"), -1);
    EXPECT_FALSE(log->enabled(LogComponent::DONET, 0x2));
}

}  // namespace
}  // namespace kestiv
