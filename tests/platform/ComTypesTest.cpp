// GUID text forms and BSTR conversions.
#include <gtest/gtest.h>

#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"

namespace {

TEST(ComTypesTest, GuidTextForms) {
    GUID g{};
    ASSERT_TRUE(parseGuid("{7dd95801-9882-11cf-9fa9-00aa006c42c4}", g));
    EXPECT_EQ(g, CATID_SafeForScripting);
    EXPECT_EQ(guidText(g), "{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
    for (const char* bad : {"", "7DD95801-9882-11CF-9FA9-00AA006C42C4", "{7DD95801-9882-11CF-9FA9-00AA006C42C}",
                            "{7DD95801-9882-11CF-9FA9-00AA006C42C4} ", "{7DD95801+9882-11CF-9FA9-00AA006C42C4}",
                            "{7DD9580G-9882-11CF-9FA9-00AA006C42C4}"}) {
        GUID untouched = IID_IUnknown;
        EXPECT_FALSE(parseGuid(bad, untouched)) << bad;
        EXPECT_EQ(untouched, IID_IUnknown);
    }
    EXPECT_EQ(hresultText(SELFREG_E_TYPELIB), "0x80040200");
    EXPECT_EQ(HRESULT_FROM_WIN32(5), E_ACCESSDENIED);
}

TEST(ComTypesTest, BstrKeepsLengthAndConvertsUtf8) {
    struct Case {
        std::string utf8;
        std::u16string wide;
        std::string back;
    };
    const Case cases[] = {
        {"", u"", ""},
        {"http://127.0.0.1:5000/", u"http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"K\xC3\xA9stiv \xF0\x9F\x93\xBA", u"K\u00E9stiv \U0001F4FA", "K\xC3\xA9stiv \xF0\x9F\x93\xBA"},
        // Malformed input: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
        {"\x80x\xE2\x82", u"\uFFFDx\uFFFD\uFFFD", "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF\xED\xA0\x80", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        BStr b(bstrFromUtf8(c.utf8));
        ASSERT_NE(b.get(), nullptr);
        EXPECT_EQ(std::u16string(b.get(), SysStringLen(b.get())), c.wide);
        EXPECT_EQ(b.utf8(), c.back);
    }
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    BStr unpaired(SysAllocString(lone));
    EXPECT_EQ(unpaired.utf8(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(utf8FromBstr(nullptr), "");
}

}  // namespace
