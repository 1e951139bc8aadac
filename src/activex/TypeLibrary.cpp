/*
 * Defines the five identifiers declared in the header and describes activexLib as data rather than
 * a compiled file. It has one dispatch interface with ten methods, an event interface with none,
 * and the coclass that names both. The description is built once and shared through a
 * function-local static.
 */
#include "activex/TypeLibrary.h"

const CLSID CLSID_activex = {0x6624A665, 0x370D, 0x4B47, {0x8B, 0x7B, 0x3A, 0x0B, 0x0B, 0xD2, 0x6D, 0x66}};
const CLSID CLSID_activexPropPage = {0x6DD9E508, 0xC6F7, 0x4F3C, {0xB8, 0x33, 0xF5, 0xEE, 0x75, 0x84, 0x64, 0x52}};
const GUID LIBID_activexLib = {0x2E65D106, 0x3A52, 0x4574, {0xB9, 0xDA, 0x4D, 0x3F, 0xBD, 0x49, 0xA9, 0xCD}};
const IID IID__Dactivex = {0x3FAE108B, 0x2518, 0x4D29, {0xAA, 0xC8, 0xB0, 0xF6, 0x63, 0x12, 0x73, 0x02}};
const IID IID__DactivexEvents = {0x09C86325, 0x1627, 0x4F81, {0x89, 0xB3, 0x9C, 0x4C, 0x86, 0xE5, 0xDA, 0x3E}};

namespace {

// Each method's help string is "method " plus its name; for example, GetUrl gets "method GetUrl".
FuncDesc method(DISPID id, const char* name, VARTYPE result, std::vector<ParamDesc> params = {}) {
    return {id, name, std::string("method ") + name, result, std::move(params)};
}

TypeLibDesc build() {
    // The methods are listed in dispid order, 4 to 13, and only httpFallbackRequest takes a
    // parameter, a BSTR url. The two trailing empty strings are the interface names a coclass
    // exposes and sources, which interfaces leave blank.
    TypeDesc dispatch{TypeDesc::DispInterface, IID__Dactivex, "_Dactivex", "Dispatch interface for activex Control",
                      {
                          method(dispidGetUrl, "GetUrl", VT_BSTR),
                          method(dispidUnsubscribe, "unsubscribe", VT_EMPTY),
                          method(dispidHttpFallbackRequest, "httpFallbackRequest", VT_BSTR, {{"url", VT_BSTR}}),
                          method(dispidHttpFallbackConnect, "httpFallbackConnect", VT_EMPTY),
                          method(dispidGetChannelBaseUrl, "getChannelBaseUrl", VT_BSTR),
                          method(dispidStatus, "status", VT_I4),
                          method(dispidBufsReceived, "bufsReceived", VT_I4),
                          method(dispidBufsMissing, "bufsMissing", VT_I4),
                          method(dispidPctBuffered, "pctBuffered", VT_I4),
                          method(dispidBytesReceived, "bytesReceived", VT_I4),
                      },
                      "",
                      ""};
    TypeDesc events{TypeDesc::DispInterface, IID__DactivexEvents, "_DactivexEvents",
                    "Event interface for activex Control", {}, "", ""};
    // The coclass carries no methods of its own and names "_Dactivex" as the interface it exposes
    // and "_DactivexEvents" as the one it sources.
    TypeDesc coclass{TypeDesc::CoClass, CLSID_activex, "activex", "activex Control", {}, "_Dactivex", "_DactivexEvents"};
    // It uses the same major, minor and locale constants that Registration.cpp passes when
    // unregistering, so both refer to one library version. It imports stdole2.tlb.
    return {LIBID_activexLib, "activexLib", "activex ActiveX Control module", activexLibMajor, activexLibMinor,
            activexLibLcid, {"stdole2.tlb"}, {dispatch, events, coclass}};
}

}  // namespace

const TypeLibDesc& activexTypeLibrary() {
    static const TypeLibDesc library = build();
    return library;
}
