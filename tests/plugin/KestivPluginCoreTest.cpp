#include "plugin/KestivPluginCore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "plugin/BrowserFuncs.h"

namespace {

// A browser table with counted memory that can be told to refuse the n-th allocation.
struct Browser {
    static inline std::set<void*> blocks;
    static inline int allocationsLeft = -1;  // -1: no limit

    NPNetscapeFuncs funcs{};

    Browser() {
        funcs.size = sizeof funcs;
        funcs.version = 7;  // no scripting: this test is about the core alone
        funcs.memalloc = [](uint32_t size) -> void* {
            if (allocationsLeft == 0) return nullptr;
            if (allocationsLeft > 0) --allocationsLeft;
            void* p = std::malloc(size);
            blocks.insert(p);
            return p;
        };
        funcs.memfree = [](void* p) {
            ASSERT_EQ(blocks.erase(p), 1u);
            std::free(p);
        };
        keepBrowserFuncs(&funcs);
    }
    ~Browser() {
        keepBrowserFuncs(nullptr);
        allocationsLeft = -1;
    }
};

std::vector<std::string> argumentsOf(const KestivPluginCore& core) {
    return std::vector<std::string>(core.arguments(), core.arguments() + core.argumentCount());
}

TEST(KestivPluginCoreTest, EveryAttributeBecomesAnOptionAndItsValue) {
    Browser browser;
    struct Case {
        std::vector<const char*> names, values;
        std::vector<std::string> expected;
    } cases[] = {
        {{"width", "buffer"}, {"0", "8"}, {"kestivPlugin", "--width", "0", "--buffer", "8"}},
        {{}, {}, {"kestivPlugin"}},
        {{"type", "autostart"}, {"application/x-kestiv-core-plugin", nullptr},
         {"kestivPlugin", "--type", "application/x-kestiv-core-plugin", "--autostart", ""}},
    };
    for (const Case& c : cases) {
        NPP_t npp{};
        {
            KestivPluginCore core(&npp);
            ASSERT_EQ(core.init(int16_t(c.names.size()), const_cast<char**>(c.names.data()),
                                const_cast<char**>(c.values.data())),
                      NPERR_NO_ERROR);
            EXPECT_EQ(argumentsOf(core), c.expected);
        }
        EXPECT_TRUE(Browser::blocks.empty());
    }
}

TEST(KestivPluginCoreTest, AnAllocationTheBrowserRefusesFailsInitAndLeavesNothing) {
    Browser browser;
    const char* names[] = {"width", "buffer"};
    const char* values[] = {"0", "8"};
    for (int allowed = 0; allowed < 5; ++allowed) {
        SCOPED_TRACE(allowed);
        Browser::allocationsLeft = allowed;
        NPP_t npp{};
        {
            KestivPluginCore core(&npp);
            EXPECT_EQ(core.init(2, const_cast<char**>(names), const_cast<char**>(values)), NPERR_GENERIC_ERROR);
        }
        EXPECT_TRUE(Browser::blocks.empty());
    }
}

TEST(KestivPluginCoreTest, EachCoreHasItsOwnSerial) {
    NPP_t a{}, b{};
    KestivPluginCore first(&a), second(&b);
    EXPECT_NE(first.serial(), second.serial());
}

}  // namespace
