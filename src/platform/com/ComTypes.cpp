/*
 * Defines the identifiers of the platform interfaces and classes that the control uses, compares
 * GUIDs, and converts result codes and GUIDs to and from text. The registry form that guidText
 * writes is the form parseGuid reads back. The task-memory pair wraps the C allocator.
 */
#include "platform/com/ComTypes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds identifiers of the shape {xxxxxxxx-0000-0000-C000-000000000046}, which differ only in the
// first field.
constexpr GUID standard(DWORD first) { return {first, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at `text[at]`; false when one is not a digit.
bool readHex(std::string_view text, size_t at, int digits, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        // parseGuid checks the text's length first, so every index read here lies inside the text.
        const int d = hexDigit(text[at + size_t(i)]);
        if (d < 0) return false;
        value = value << 4 | std::uint32_t(d);
    }
    return true;
}

}  // namespace

const IID IID_IUnknown = standard(0x00000000);
const IID IID_IClassFactory = standard(0x00000001);
const IID IID_IOleObject = standard(0x00000112);
const IID IID_IDispatch = standard(0x00020400);
const IID IID_ITypeInfo = standard(0x00020401);
const IID IID_ICatRegister = standard(0x0002E012);
const IID IID_IStream = standard(0x0000000C);
const IID IID_IPersistStreamInit = {0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
const IID IID_ISpecifyPropertyPages = {0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IPropertyPage = {0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const CLSID CLSID_StdComponentCategoriesMgr = standard(0x0002E005);
const CLSID CLSID_PSDispatch = standard(0x00020420);
const CATID CATID_SafeForScripting = {0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
const CATID CATID_SafeForInitializing = {0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

std::string hresultText(HRESULT hr) {
    char text[16];
    // The cast through unsigned prints a failure code as its eight digits: E_FAIL gives
    // 0x80004005.
    std::snprintf(text, sizeof text, "0x%08X", unsigned(std::uint32_t(hr)));
    return text;
}

bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::string guidText(REFGUID g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool parseGuid(std::string_view text, GUID& out) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
    // These are the four dashes of the 38-character form, placed after groups of 8, 4, 4 and 4
    // digits.
    for (size_t dash : {9u, 14u, 19u, 24u}) {
        if (text[dash] != '-') return false;
    }
    GUID g{};
    std::uint32_t v = 0;
    // Fields are parsed into a local GUID, so `out` changes only when the whole text is valid.
    if (!readHex(text, 1, 8, v)) return false;
    g.Data1 = v;
    if (!readHex(text, 10, 4, v)) return false;
    g.Data2 = WORD(v);
    if (!readHex(text, 15, 4, v)) return false;
    g.Data3 = WORD(v);
    // The first two bytes of Data4 come before the last dash, and the other six come after it.
    static constexpr size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, at[i], 2, v)) return false;
        g.Data4[i] = BYTE(v);
    }
    out = g;
    return true;
}

// A zero-size request still gets a one-byte block, so a zero size is not mistaken for a failure by
// a null result.
void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size ? size : 1); }

void CoTaskMemFree(void* block) { std::free(block); }
