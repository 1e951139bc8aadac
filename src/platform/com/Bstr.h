// BSTR: the length-prefixed UTF-16 strings of automation, and conversions to and from UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/ComTypes.h"

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// A new BSTR holding `length` characters of `text` (null `text`: that many zeros) and a
// terminating zero; its byte length sits in the four bytes before it. Null when out of memory.
// Free it with SysFreeString, in any module: the memory comes from the C allocator.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// A new BSTR copied from the zero-terminated `text`; null for null `text`.
BSTR SysAllocString(const OLECHAR* text);
// Frees a BSTR; null is allowed.
void SysFreeString(BSTR text);
// The number of characters (0 for null).
UINT SysStringLen(BSTR text);

// A new BSTR from UTF-8 (or plain ASCII) text; malformed bytes become U+FFFD.
BSTR bstrFromUtf8(std::string_view text);
// The BSTR's characters as UTF-8 (null: ""); unpaired surrogates become U+FFFD.
std::string utf8FromBstr(BSTR text);

// Owns one BSTR and frees it once. Move-only.
class BStr {
public:
    BStr() = default;
    explicit BStr(BSTR text) : text_(text) {}
    ~BStr() { SysFreeString(text_); }
    BStr(BStr&& other) noexcept : text_(other.detach()) {}
    BStr& operator=(BStr&& other) noexcept {
        if (this != &other) {
            SysFreeString(text_);
            text_ = other.detach();
        }
        return *this;
    }
    BStr(const BStr&) = delete;
    BStr& operator=(const BStr&) = delete;

    BSTR get() const { return text_; }
    // Hands the BSTR on (the caller frees it).
    BSTR detach() {
        BSTR t = text_;
        text_ = nullptr;
        return t;
    }
    std::string utf8() const { return utf8FromBstr(text_); }

private:
    BSTR text_ = nullptr;
};
