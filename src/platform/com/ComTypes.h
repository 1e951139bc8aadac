// COM basics for the ActiveX control: integer types, HRESULT and the result codes in use, GUIDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;  // COM's long: 32 bits on every platform
using BOOL = int;
using LCID = DWORD;
using DISPID = LONG;
using HRESULT = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
constexpr HRESULT SELFREG_E_TYPELIB = HRESULT(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = HRESULT(0x80040201u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = HRESULT(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = HRESULT(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = HRESULT(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = HRESULT(0x80020007u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = HRESULT(0x8002000Eu);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = HRESULT(0x8002801Du);

// A DWORD of two WORDs: `low` in the low half.
constexpr DWORD MAKELONG(WORD low, WORD high) { return DWORD(low) | DWORD(high) << 16; }

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// A Win32 error code (registry results among them) as an HRESULT; 0 stays S_OK.
constexpr HRESULT HRESULT_FROM_WIN32(long error) {
    return error <= 0 ? HRESULT(error) : HRESULT((std::uint32_t(error) & 0xFFFFu) | 0x80070000u);
}

// "0x" and eight hexadecimal digits, the way result codes are shown.
std::string hresultText(HRESULT hr);

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

bool operator==(const GUID& a, const GUID& b);
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

// The registry form: braces, upper-case hexadecimal, "{6624A665-370D-4B47-8B7B-3A0B0BD26D66}".
std::string guidText(REFGUID guid);
// Reads the registry form (either case); false (`out` unchanged) for anything else.
bool parseGuid(std::string_view text, GUID& out);

// Memory that COM hands between modules (the C allocator's, so any module may free it).
void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* block);

// Identifiers of the platform's own interfaces and classes that the control uses.
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDispatch;
extern const IID IID_ITypeInfo;
extern const IID IID_IOleObject;
extern const IID IID_ISpecifyPropertyPages;
extern const IID IID_IPropertyPage;
extern const IID IID_IStream;
extern const IID IID_IPersistStreamInit;
extern const IID IID_ICatRegister;
extern const IID IID_NULL;
extern const CLSID CLSID_StdComponentCategoriesMgr;
extern const CLSID CLSID_PSDispatch;
extern const CATID CATID_SafeForScripting;
extern const CATID CATID_SafeForInitializing;
