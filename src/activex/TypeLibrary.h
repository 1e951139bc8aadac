// The control's COM identity: its five identifiers and the type library activexLib.
#pragma once

#include "platform/com/TypeLib.h"

extern const CLSID CLSID_activex;          // the control's class
extern const CLSID CLSID_activexPropPage;  // its property page's class
extern const GUID LIBID_activexLib;
extern const IID IID__Dactivex;            // the dispatch interface page script calls
extern const IID IID__DactivexEvents;      // the event interface (no events are fired)

// The library's version: registration, loading and unregistration use this one number.
constexpr WORD activexLibMajor = 1;
constexpr WORD activexLibMinor = 0;
constexpr LCID activexLibLcid = 0x409;

// The control's dispatch ids.
enum : DISPID {
    dispidGetUrl = 4,
    dispidUnsubscribe = 5,
    dispidHttpFallbackRequest = 6,
    dispidHttpFallbackConnect = 7,
    dispidGetChannelBaseUrl = 8,
    dispidStatus = 9,
    dispidBufsReceived = 10,
    dispidBufsMissing = 11,
    dispidPctBuffered = 12,
    dispidBytesReceived = 13,
};

// activexLib: _Dactivex (the methods above), _DactivexEvents (no members) and the class
// "activex" that exposes the one and sources the other, with their help strings.
const TypeLibDesc& activexTypeLibrary();
