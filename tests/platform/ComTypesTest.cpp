// GUID text forms, BSTR conversions and the changes of type automation makes to arguments.
#include <gtest/gtest.h>

#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

namespace {

TEST(ComTypesTest, GuidTextForms) {
    GUID g{};
    ASSERT_TRUE(parseGuid("{7dd95801-9882-11cf-9fa9-00aa006c42c4}", g));
    EXPECT_EQ(g, CATID_SafeForScripting);
    EXPECT_EQ(guidText(g), "{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
    // Each bad form breaks one rule: empty text, no braces, one digit short, a trailing space, a
    // wrong separator, a character that is not hex. Every one must be rejected as a whole, with no
    // partial match accepted.
    for (const char* bad : {"", "7DD95801-9882-11CF-9FA9-00AA006C42C4", "{7DD95801-9882-11CF-9FA9-00AA006C42C}",
                            "{7DD95801-9882-11CF-9FA9-00AA006C42C4} ", "{7DD95801+9882-11CF-9FA9-00AA006C42C4}",
                            "{7DD9580G-9882-11CF-9FA9-00AA006C42C4}"}) {
        // Starting the output as a known GUID lets the next check show that a failed parse leaves
        // the caller's GUID as it was, not half-written.
        GUID untouched = IID_IUnknown;
        EXPECT_FALSE(parseGuid(bad, untouched)) << bad;
        EXPECT_EQ(untouched, IID_IUnknown);
    }
    // hresultText writes the code as 0x followed by all eight hex digits.
    EXPECT_EQ(hresultText(SELFREG_E_TYPELIB), "0x80040200");
    // A Win32 error wrapped in the HRESULT form matches the standard constant, so access-denied
    // from either source compares equal.
    EXPECT_EQ(HRESULT_FROM_WIN32(5), E_ACCESSDENIED);
}

TEST(ComTypesTest, BstrKeepsLengthAndConvertsUtf8) {
    struct Case {
        std::string utf8;
        std::u16string wide;
        std::string back;
    };
    // Each case gives the UTF-8 input, the UTF-16 the BSTR must hold, and the UTF-8 read back. The
    // back text differs from the input only for malformed input, where the bad bytes come back as
    // replacement characters.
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
        // BStr takes ownership of the new string. Even the empty case must give a non-null BSTR,
        // as the next assertion requires.
        BStr b(bstrFromUtf8(c.utf8));
        ASSERT_NE(b.get(), nullptr);
        // The BSTR is read up to SysStringLen, not up to the first NUL, so the embedded-NUL case
        // checks that all three code units survive.
        EXPECT_EQ(std::u16string(b.get(), SysStringLen(b.get())), c.wide);
        EXPECT_EQ(b.utf8(), c.back);
    }
    // A high surrogate with no low surrogate after it. Converting it back to UTF-8 must turn it
    // into the replacement character.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    BStr unpaired(SysAllocString(lone));
    EXPECT_EQ(unpaired.utf8(), "a\xEF\xBF\xBD" "b");
    // A null BSTR counts as empty, both for its length and for its UTF-8 form.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(utf8FromBstr(nullptr), "");
}

template <typename Set>
VARIANT variant(VARTYPE vt, Set set) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    set(v);
    return v;
}

TEST(ComTypesTest, VariantsChangeToTheDeclaredTypeAsAutomationChangesThem) {
    BStr text(bstrFromUtf8("K\xC3\xA9stiv"));
    // textRef is a separate BSTR variable so that by-reference cases have an address to point at.
    // The string itself stays owned by text.
    BSTR textRef = text.get();
    LONG five = 5;
    // shortInner and refInner are the targets of the VT_VARIANT | VT_BYREF cases. The first holds
    // a plain short, which is followed. The second holds a further reference, which must be
    // refused.
    VARIANT shortInner = variant(VT_I2, [](VARIANT& v) { v.iVal = -7; });
    VARIANT refInner = variant(VT_BSTR | VT_BYREF, [&](VARIANT& v) { v.pbstrVal = &textRef; });
    struct Case {
        const char* name;
        VARIANT from;
        VARTYPE to;
        HRESULT hr;
        std::string text;  // the BSTR's text, or the LONG's decimal form
    };
    const Case cases[] = {
        {"empty", variant(VT_EMPTY, [](VARIANT&) {}), VT_BSTR, S_OK, ""},
        {"string", variant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = text.get(); }), VT_BSTR, S_OK, "K\xC3\xA9stiv"},
        {"string by reference", variant(VT_BSTR | VT_BYREF, [&](VARIANT& v) { v.pbstrVal = &textRef; }), VT_BSTR, S_OK,
         "K\xC3\xA9stiv"},
        {"signed char", variant(VT_I1, [](VARIANT& v) { v.cVal = -1; }), VT_BSTR, S_OK, "-1"},
        {"byte", variant(VT_UI1, [](VARIANT& v) { v.bVal = 255; }), VT_BSTR, S_OK, "255"},
        {"short", variant(VT_I2, [](VARIANT& v) { v.iVal = -32768; }), VT_BSTR, S_OK, "-32768"},
        {"unsigned short", variant(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }), VT_BSTR, S_OK, "65535"},
        {"long", variant(VT_I4, [](VARIANT& v) { v.lVal = -2147483647 - 1; }), VT_BSTR, S_OK, "-2147483648"},
        {"unsigned long", variant(VT_UI4, [](VARIANT& v) { v.ulVal = 4294967295u; }), VT_BSTR, S_OK, "4294967295"},
        {"int", variant(VT_INT, [](VARIANT& v) { v.intVal = 42; }), VT_BSTR, S_OK, "42"},
        {"unsigned int", variant(VT_UINT, [](VARIANT& v) { v.uintVal = 7; }), VT_BSTR, S_OK, "7"},
        {"double", variant(VT_R8, [](VARIANT& v) { v.dblVal = 1.5; }), VT_BSTR, S_OK, "1.5"},
        {"double, 15 digits", variant(VT_R8, [](VARIANT& v) { v.dblVal = 1.0 / 3; }), VT_BSTR, S_OK, "0.333333333333333"},
        {"large double", variant(VT_R8, [](VARIANT& v) { v.dblVal = -1e20; }), VT_BSTR, S_OK, "-1E+20"},
        {"float, 7 digits", variant(VT_R4, [](VARIANT& v) { v.fltVal = 0.1f; }), VT_BSTR, S_OK, "0.1"},
        {"true", variant(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), VT_BSTR, S_OK, "-1"},
        {"false", variant(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }), VT_BSTR, S_OK, "0"},
        {"long by reference", variant(VT_I4 | VT_BYREF, [&](VARIANT& v) { v.byref = &five; }), VT_BSTR, S_OK, "5"},
        {"variant by reference", variant(VT_VARIANT | VT_BYREF, [&](VARIANT& v) { v.pvarVal = &shortInner; }), VT_BSTR,
         S_OK, "-7"},
        {"long by reference, to long", variant(VT_I4 | VT_BYREF, [&](VARIANT& v) { v.byref = &five; }), VT_I4, S_OK, "5"},
        {"null", variant(VT_NULL, [](VARIANT&) {}), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
        {"an object", variant(9, [](VARIANT&) {}), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
        {"variant by reference to a reference",
         variant(VT_VARIANT | VT_BYREF, [&](VARIANT& v) { v.pvarVal = &refInner; }), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
        {"a null reference", variant(VT_BSTR | VT_BYREF, [](VARIANT&) {}), VT_BSTR, E_INVALIDARG, ""},
        {"string to long", variant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = text.get(); }), VT_I4, DISP_E_TYPEMISMATCH, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh empty destination, so the failure check can see whether a failed
        // change left anything in it.
        VARIANT to;
        VariantInit(&to);
        EXPECT_EQ(VariantChangeType(&to, &c.from, 0, c.to), c.hr);
        if (c.hr != S_OK) {
            // On failure the destination must stay VT_EMPTY, with nothing to free.
            EXPECT_EQ(to.vt, VT_EMPTY);
        } else if (c.to == VT_BSTR) {
            ASSERT_EQ(to.vt, VT_BSTR);
            EXPECT_NE(to.bstrVal, nullptr);
            // Even when the source already is a BSTR, the result must own its own copy, so
            // VariantClear below cannot free the string that text owns.
            EXPECT_NE(to.bstrVal, text.get()) << "a copy of its own";
            EXPECT_EQ(utf8FromBstr(to.bstrVal), c.text);
        } else {
            ASSERT_EQ(to.vt, VT_I4);
            EXPECT_EQ(std::to_string(to.lVal), c.text);
        }
        // Only the destination is cleared. The source VARIANTs borrow text, textRef, five and
        // shortInner, which free or outlive themselves.
        VariantClear(&to);
    }
}

}  // namespace
