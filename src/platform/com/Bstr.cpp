/*
 * Implements length-prefixed UTF-16 strings on the C heap and converts between them and UTF-8.
 * Each string is one block: a four-byte byte count, the characters, then a zero. The returned
 * pointer is to the characters, so freeing and measuring step back over the count. Conversions go
 * through code points: decodeUtf8 and appendUtf16 build a string from UTF-8, while surrogate
 * pairing and appendUtf8 turn one back.
 */
#include "platform/com/Bstr.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char32_t replacement = 0xFFFD;

// Code points from 0x10000 become a surrogate pair: U+1F600 gives 0xF600, which becomes 0xD83D
// then 0xDE00.
void appendUtf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(char16_t(0xD800 + (c >> 10)));
        out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(char16_t(c));
    }
}

// Picks one to four bytes by range; for example, U+20AC yields E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`; U+FFFD for a malformed one (one byte).
char32_t decodeUtf8(std::string_view text, size_t& i) {
    const unsigned char lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, c = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07, least = 0x10000;
    } else {
        return replacement;
    }
    // Too few bytes are left for the sequence; only the lead byte has been consumed.
    if (text.size() - i < size_t(extra)) return replacement;
    for (int k = 0; k < extra; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + size_t(k)]);
        if ((next & 0xC0) != 0x80) return replacement;
        c = c << 6 | (next & 0x3F);
    }
    i += size_t(extra);
    // Overlong forms (below the sequence's minimum), values past U+10FFFF and surrogate code
    // points are rejected after their bytes are consumed.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return replacement;
    return c;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    const size_t bytes = size_t(length) * sizeof(OLECHAR);
    // Lengths whose byte count exceeds 0x7FFFFFF0 are refused before any allocation.
    if (bytes > 0x7FFFFFF0u) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(UINT) + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    const UINT prefix = UINT(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(UINT));
    if (text) {
        std::memcpy(chars, text, bytes);
    } else {
        std::memset(chars, 0, bytes);
    }
    // The terminator lies past the counted bytes, so SysStringLen never includes it.
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    UINT length = 0;
    while (text[length]) ++length;
    return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(UINT));
}

UINT SysStringLen(BSTR text) {
    if (!text) return 0;
    UINT bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(UINT), sizeof bytes);
    // The prefix holds bytes, so a 3-character string stores 6 and reports 3.
    return bytes / sizeof(OLECHAR);
}

BSTR bstrFromUtf8(std::string_view text) {
    std::u16string wide;
    // Each UTF-8 byte yields at most one UTF-16 unit, so the input size is an upper bound.
    wide.reserve(text.size());
    for (size_t i = 0; i < text.size();) appendUtf16(wide, decodeUtf8(text, i));
    return SysAllocStringLen(wide.data(), UINT(wide.size()));
}

std::string utf8FromBstr(BSTR text) {
    std::string out;
    const UINT length = SysStringLen(text);
    out.reserve(length);
    for (UINT i = 0; i < length; ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one combines into one code point and consumes both
        // units; any other surrogate becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        appendUtf8(out, c);
    }
    return out;
}
