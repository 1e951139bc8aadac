// The control as a COM object: class objects and unloading, the published dispatch interface,
// automation calls, their argument conversions and errors, the start limit, the window and its
// settings, the registered status bits and type information, and its persistent state.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "activex/CactivexCtrl.h"
#include "activex/CoreInstanceTable.h"
#include "activex/Exports.h"
#include "activex/TypeLibrary.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/MessageBox.h"
#include "support/TempRegistry.h"

// Holds a control's engine lock from a test, so that its worker cannot take an engine up.
struct CactivexCtrlTestAccess {
    // Returns the control's own lock by reference, so a Guard on it holds the lock the worker
    // needs.
    static kestiv::ThreadMutex& engineLock(CactivexCtrl& control) { return control.engineLock; }
};

namespace {

// A control created through the module's exports, as a container creates it.
class ControlComTest : public ::testing::Test {
protected:
    void SetUp() override {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(DllGetClassObject(CLSID_activex, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        // The control is created the way a container creates it. The factory reference is dropped
        // at once and only `control` is kept for the test.
        ASSERT_EQ(factory->CreateInstance(nullptr, IID__Dactivex, reinterpret_cast<void**>(&control)), S_OK);
        factory->Release();
    }
    // The variable is unset here too, so a test that stops midway cannot leak its start limit into
    // later tests.
    void TearDown() override {
        if (control) control->Release();
        ::unsetenv("KESTIV_TEST_START_MS");
    }

    HRESULT invoke(DISPID id, std::vector<VARIANT> args, VARIANT* result = nullptr, UINT* argError = nullptr,
                   REFIID iid = IID_NULL) {
        // COM orders DISPPARAMS arguments last first. The tests pass at most two identical
        // arguments, so the order never matters here.
        DISPPARAMS params{args.data(), nullptr, UINT(args.size()), 0};
        return control->Invoke(id, iid, 1033, DISPATCH_METHOD, &params, result, nullptr, argError);
    }
    static VARIANT bstr(BSTR b) {
        VARIANT v;
        VariantInit(&v);
        // No copy is made: the VARIANT holds the caller's BSTR pointer, and the tests never clear
        // these argument VARIANTs.
        v.vt = VT_BSTR, v.bstrVal = b;
        return v;
    }
    static VARIANT number(LONG n) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4, v.lVal = n;
        return v;
    }
    // Only the type is set. Callers fill in the value field that the type uses.
    static VARIANT typed(VARTYPE vt) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        return v;
    }
    std::string getUrl() {
        VARIANT result;
        EXPECT_EQ(invoke(dispidGetUrl, {}, &result), S_OK);
        EXPECT_EQ(result.vt, VT_BSTR);
        const std::string url = utf8FromBstr(result.bstrVal);
        // Clearing the result frees the returned BSTR after its text has been copied out.
        VariantClear(&result);
        return url;
    }
    LONG status() {
        VARIANT result;
        EXPECT_EQ(invoke(dispidStatus, {}, &result), S_OK);
        // lVal is read without checking vt, relying on the EXPECT above to flag a wrong result.
        return result.lVal;
    }
    IOleObject* ole() {
        IOleObject* o = nullptr;
        EXPECT_EQ(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&o)), S_OK);
        return o;
    }

    // Declared before `control`, so it is constructed before SetUp runs.
    kestiv::test::TempRegistry registry;
    IDispatch* control = nullptr;
};

TEST_F(ControlComTest, ClassObjectsAndUnloading) {
    IClassFactory* factory = nullptr;
    // An interface id given where a class id is expected finds no class object, and the out
    // pointer is left null.
    EXPECT_EQ(DllGetClassObject(IID__Dactivex, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    ASSERT_EQ(DllGetClassObject(CLSID_activexPropPage, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* object = nullptr;
    // Passing an outer unknown asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(control, IID_IUnknown, reinterpret_cast<void**>(&object)), CLASS_E_NOAGGREGATION);
    // The property page's factory does not offer IOleObject, and the out pointer stays null.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&object)), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    // A control, a factory reference and a server lock each keep the module loaded.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // `control` is nulled so that TearDown does not release it a second time.
    control->Release();
    control = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // The lock is taken before the last factory reference goes, so the lock alone keeps the module
    // loaded. Only after it is released does DllCanUnloadNow answer S_OK.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Reaches a control's protected dispatch map through a member pointer.
struct DispatchMapOf : CactivexCtrl {
    // The member pointer is formed in the derived class, where the protected member is reachable,
    // and is then applied to a base object.
    static const DispatchMap& of(const CactivexCtrl& control) { return (control.*(&DispatchMapOf::GetDispatchMap))(); }
};

// _Dactivex as pages know it: dispatch ids, names, parameter and result types.
struct PublishedMethod {
    DISPID id;
    const char* name;
    VARTYPE result;
    std::vector<VARTYPE> params;
};
// The order must match the type library's function order, because the test indexes `funcs` by
// position. The dispatch map, by contrast, is searched by id.
const PublishedMethod published[] = {
    {4, "GetUrl", VT_BSTR, {}},
    {5, "unsubscribe", VT_EMPTY, {}},
    {6, "httpFallbackRequest", VT_BSTR, {VT_BSTR}},
    {7, "httpFallbackConnect", VT_EMPTY, {}},
    {8, "getChannelBaseUrl", VT_BSTR, {}},
    {9, "status", VT_I4, {}},
    {10, "bufsReceived", VT_I4, {}},
    {11, "bufsMissing", VT_I4, {}},
    {12, "pctBuffered", VT_I4, {}},
    {13, "bytesReceived", VT_I4, {}},
};

TEST_F(ControlComTest, TypeLibraryAndDispatchMapCarryThePublishedInterface) {
    const TypeDesc* described = activexTypeLibrary().find(IID__Dactivex);
    ASSERT_NE(described, nullptr);
    const DispatchMap& map = DispatchMapOf::of(*static_cast<CactivexCtrl*>(control));
    ASSERT_EQ(described->funcs.size(), std::size(published));
    ASSERT_EQ(map.size(), std::size(published));
    for (size_t i = 0; i < std::size(published); ++i) {
        const PublishedMethod& m = published[i];
        SCOPED_TRACE(m.name);
        const FuncDesc& f = described->funcs[i];
        EXPECT_EQ(f.id, m.id);
        EXPECT_EQ(f.name, m.name);
        EXPECT_EQ(f.result, m.result);
        std::vector<VARTYPE> params;
        for (const ParamDesc& p : f.params) params.push_back(p.type);
        EXPECT_EQ(params, m.params);
        auto entry = std::find_if(map.begin(), map.end(), [&](const DispatchEntry& e) { return e.id == m.id; });
        ASSERT_NE(entry, map.end());
        EXPECT_EQ(entry->result, m.result);
        EXPECT_EQ(entry->params, m.params);
    }
    EXPECT_EQ(described->funcs[2].params[0].name, "url");
    // Ids next to the published range of 4 to 13 must resolve to no member.
    for (DISPID unused : {1, 2, 3, 14}) EXPECT_EQ(invoke(unused, {}), DISP_E_MEMBERNOTFOUND) << unused;
}

TEST_F(ControlComTest, NamesResolveThroughTheTypeLibrary) {
    // The upper-case method name checks that the lookup ignores case.
    BStr method(bstrFromUtf8("HTTPFALLBACKREQUEST")), param(bstrFromUtf8("url")), other(bstrFromUtf8("nope"));
    const OLECHAR* names[] = {method.get(), param.get()};
    DISPID ids[2] = {};
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, names, 2, 1033, ids), S_OK);
    EXPECT_EQ(ids[0], dispidHttpFallbackRequest);
    // A parameter name resolves to its position, 0 for the only parameter.
    EXPECT_EQ(ids[1], 0);
    const OLECHAR* unknown[] = {other.get()};
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, unknown, 1, 1033, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    // A riid other than IID_NULL is refused, as IDispatch prescribes.
    EXPECT_EQ(control->GetIDsOfNames(IID__Dactivex, names, 1, 1033, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(ControlComTest, CallsThatDoNotFitAreRefused) {
    BStr url(bstrFromUtf8("http://1.2.3.4/video/x"));
    UINT argError = 99;
    EXPECT_EQ(invoke(dispidHttpFallbackRequest, {}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(invoke(dispidHttpFallbackRequest, {bstr(url.get()), bstr(url.get())}), DISP_E_BADPARAMCOUNT);
    // argError starts at 99 so that the test can see it overwritten with 0, the index of the bad
    // argument.
    EXPECT_EQ(invoke(dispidHttpFallbackRequest, {typed(VT_NULL)}, nullptr, &argError), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 0u);
    EXPECT_EQ(invoke(3, {}), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(invoke(dispidHttpFallbackConnect, {}, nullptr, nullptr, IID__Dactivex), DISP_E_UNKNOWNINTERFACE);
    VARIANT arg = bstr(url.get());
    DISPID named = 0;
    // One named argument with DISPID 0 is given; the control accepts no named arguments.
    DISPPARAMS withName{&arg, &named, 1, 1};
    EXPECT_EQ(control->Invoke(dispidHttpFallbackRequest, IID_NULL, 1033, DISPATCH_METHOD, &withName, nullptr, nullptr,
                              nullptr),
              DISP_E_NONAMEDARGS);
    VARIANT result;
    // A method without a result still leaves the result VARIANT as VT_EMPTY.
    EXPECT_EQ(invoke(dispidHttpFallbackConnect, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST_F(ControlComTest, ArgumentsAreConvertedToTheDeclaredTypeAsScriptPassesThem) {
    BStr url(bstrFromUtf8("http://10.1.2.3:8080/video/x"));
    BSTR byReference = url.get();
    VARIANT inner = bstr(url.get());
    VARIANT innerNull = typed(VT_NULL);
    // `byReference` and `inner` are the storage these by-reference VARIANTs point at, and they are
    // checked after the loop.
    VARIANT stringRef = typed(VT_BSTR | VT_BYREF), variantRef = typed(VT_VARIANT | VT_BYREF);
    VARIANT nullRef = typed(VT_VARIANT | VT_BYREF), real = typed(VT_R8), flag = typed(VT_BOOL);
    stringRef.pbstrVal = &byReference;
    variantRef.pvarVal = &inner;
    nullRef.pvarVal = &innerNull;
    real.dblVal = 1.5;
    flag.boolVal = VARIANT_TRUE;
    // The whole URL reaches the helper's start, which shows the registry error (this test has no
    // install folder); a number's text is no URL and is refused before that.
    struct Case {
        const char* name;
        VARIANT arg;
        HRESULT hr;
        size_t boxes;
    };
    // `boxes` counts the message boxes expected. The string forms reach the start and show one
    // registry error. Numbers and booleans convert to text that is no URL and return S_OK without
    // a box.
    const Case cases[] = {
        {"string by reference", stringRef, S_OK, 1},
        {"variant by reference holding a string", variantRef, S_OK, 1},
        {"long", number(5), S_OK, 0},
        {"double", real, S_OK, 0},
        {"boolean", flag, S_OK, 0},
        {"null", typed(VT_NULL), DISP_E_TYPEMISMATCH, 0},
        {"variant by reference holding null", nullRef, DISP_E_TYPEMISMATCH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecordedMessageBoxes();
        // The result is preset to VT_I4 to show that the call overwrites it with a BSTR.
        VARIANT result = typed(VT_I4);
        UINT argError = 99;
        EXPECT_EQ(invoke(dispidHttpFallbackRequest, {c.arg}, &result, &argError), c.hr);
        EXPECT_EQ(recordedMessageBoxes().size(), c.boxes);
        if (c.hr == S_OK) {
            EXPECT_EQ(result.vt, VT_BSTR);
            // A start that fails returns a BSTR of null.
            EXPECT_EQ(result.bstrVal, nullptr);
        } else {
            EXPECT_EQ(argError, 0u);
        }
    }
    // Converting a by-reference argument must neither free nor replace the caller's string.
    EXPECT_EQ(byReference, url.get()) << "the caller's string stays the caller's";
    EXPECT_EQ(inner.bstrVal, url.get());
}

TEST_F(ControlComTest, AnEngineThatDoesNotRunWithinTheStartLimitIsStopped) {
    auto* ctrl = static_cast<CactivexCtrl*>(control);
    ::setenv("KESTIV_TEST_START_MS", "300", 1);
    {
        // While the test holds the engine lock (it is recursive), the worker cannot take the new
        // engine up, so the start outlasts its limit.
        kestiv::Guard<kestiv::ThreadMutex> hold(CactivexCtrlTestAccess::engineLock(*ctrl));
        // The URL is empty because the start ran past its 300 ms limit while the lock was held.
        EXPECT_EQ(getUrl(), "");
    }
    ::unsetenv("KESTIV_TEST_START_MS");
    // Stopped, it ends as soon as the worker runs it, and the worker removes it.
    bool gone = false;
    // Polls up to 600 times at 100 ms intervals, about a minute. The status of -1 and an empty
    // instance table must both hold before the engine counts as gone.
    for (int i = 0; i < 600 && !gone; ++i) {
        gone = status() == -1 && CoreInstanceTable::instance().size() == 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "status " << status();
    // rfind from position 0 tests only for the prefix, so any port number passes.
    EXPECT_EQ(getUrl().rfind("http://127.0.0.1:", 0), 0u) << "the next start finds the control ready";
}

TEST_F(ControlComTest, WindowIsASubclassedStaticThatIgnoresReflectedCommands) {
    auto* ctrl = static_cast<CactivexCtrl*>(control);
    EXPECT_TRUE(ctrl->IsSubclassedControl());
    // Compared as an exact DWORD, so any extra flag fails the test.
    EXPECT_EQ(ctrl->GetControlFlags(),
              DWORD(COleControl::fastBeginPaint | COleControl::clipPaintDC | COleControl::noFlickerActivate));
    IOleObject* o = ole();
    // In-place activation creates the window, and the Close below destroys it.
    EXPECT_EQ(o->DoVerb(OLEIVERB_INPLACEACTIVATE), S_OK);
    EXPECT_TRUE(ctrl->HasWindow());
    EXPECT_EQ(ctrl->GetWindowClassName(), "STATIC");
    // A reflected WM_COMMAND is answered with 0.
    EXPECT_EQ(ctrl->SendMessage(OCM_COMMAND, 1, 2), 0);
    EXPECT_EQ(o->DoVerb(OLEIVERB_PROPERTIES), S_OK);
    CLSID clsid{};
    EXPECT_EQ(o->GetUserClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_activex);
    EXPECT_EQ(o->Close(OLECLOSE_NOSAVE), S_OK);
    EXPECT_FALSE(ctrl->HasWindow());
    o->Release();

    ISpecifyPropertyPages* pages = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)), S_OK);
    CAUUID ids{};
    ASSERT_EQ(pages->GetPages(&ids), S_OK);
    ASSERT_EQ(ids.cElems, 1u);
    EXPECT_EQ(ids.pElems[0], CLSID_activexPropPage);
    // GetPages allocates pElems with the task allocator, so the caller frees it with
    // CoTaskMemFree.
    CoTaskMemFree(ids.pElems);
    pages->Release();
}

TEST_F(ControlComTest, StatusBitsAndTypeInformationComeFromTheRegistration) {
    IOleObject* o = ole();
    DWORD status = 0;
    ITypeInfo* info = nullptr;
    // Before registration both queries fail. This shows that the status bits and type information
    // are read from the registration rather than built in.
    EXPECT_EQ(o->GetMiscStatus(DVASPECT_CONTENT, &status), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(control->GetTypeInfo(0, 1033, &info), TYPE_E_LIBNOTREGISTERED);

    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(o->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
    // The exact value the registration supplies; any other bit set fails the test.
    EXPECT_EQ(status, 0x20191u);
    o->Release();
    ASSERT_EQ(control->GetTypeInfo(0, 1033, &info), S_OK);
    BSTR name = nullptr, help = nullptr;
    // MEMBERID_NIL asks for the interface's own name and help string.
    EXPECT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help), S_OK);
    EXPECT_EQ(utf8FromBstr(name) + "|" + utf8FromBstr(help), "_Dactivex|Dispatch interface for activex Control");
    SysFreeString(name);
    SysFreeString(help);
    // The name pointer is null, so only the method's help string is requested.
    EXPECT_EQ(info->GetDocumentation(dispidPctBuffered, nullptr, &help), S_OK);
    EXPECT_EQ(utf8FromBstr(help), "method pctBuffered");
    SysFreeString(help);
    info->Release();
    // Undoes the registration made above within this test.
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

// A stream whose every read and write fails, as a broken medium does.
struct FailingStream : ComObject<IStream, IID_IStream> {
    // Only Read and Write are overridden. Their E_ACCESSDENIED comes back unchanged from Load and
    // Save below.
    HRESULT Read(void*, ULONG, ULONG*) override { return E_ACCESSDENIED; }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_ACCESSDENIED; }
};

// What Save writes, as a container keeps it; empty when Save fails.
std::vector<BYTE> saved(IPersistStreamInit& persist, HRESULT expected = S_OK) {
    auto* stream = new MemoryStream;
    stream->AddRef();
    EXPECT_EQ(persist.Save(stream, TRUE), expected);
    // The bytes are copied out before the stream's reference is released.
    std::vector<BYTE> bytes = stream->bytes();
    stream->Release();
    return bytes;
}

HRESULT load(IPersistStreamInit& persist, std::vector<BYTE> bytes) {
    // The bytes are moved into the stream, which Load then reads from its start.
    auto* stream = new MemoryStream(std::move(bytes));
    stream->AddRef();
    const HRESULT hr = persist.Load(stream);
    stream->Release();
    return hr;
}

TEST_F(ControlComTest, PersistentStateIsVersionOneWithNoProperties) {
    IPersistStreamInit* persist = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist)), S_OK);
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_activex);

    // The version, 1.0 (major in the high word), as four bytes, low byte first; nothing else.
    const std::vector<BYTE> version10 = {0x00, 0x00, 0x01, 0x00};
    // A fresh state is not dirty, and saving it writes only the four version bytes.
    EXPECT_EQ(persist->InitNew(), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    EXPECT_EQ(saved(*persist), version10);
    ULONGLONG size = 0;
    EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
    EXPECT_EQ(size, version10.size());

    struct Case {
        const char* name;
        std::vector<BYTE> data;
        HRESULT hr;
    };
    // A later major version with extra bytes still loads. Fewer than four bytes, including none at
    // all, gives E_FAIL.
    const Case cases[] = {
        {"saved by this version", version10, S_OK},
        {"saved by a later version, with data this one does not know", {0x00, 0x00, 0x02, 0x00, 0x07, 0x00}, S_OK},
        {"empty", {}, E_FAIL},
        {"cut short", {0x00, 0x00, 0x01}, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(*persist, c.data), c.hr);
        // After every load, even one of version 2, the control saves version 1.0, so the loaded
        // version is not kept.
        EXPECT_EQ(saved(*persist), version10) << "the control saves its own version";
    }
    auto* broken = new FailingStream;
    broken->AddRef();
    EXPECT_EQ(persist->Load(broken), E_ACCESSDENIED);
    EXPECT_EQ(persist->Save(broken, TRUE), E_ACCESSDENIED);
    broken->Release();
    // A null stream is refused with E_POINTER by both Load and Save.
    EXPECT_EQ(persist->Load(nullptr), E_POINTER);
    EXPECT_EQ(persist->Save(nullptr, TRUE), E_POINTER);
    persist->Release();
}

}  // namespace
