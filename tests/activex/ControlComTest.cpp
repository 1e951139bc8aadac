// The control as a COM object: class objects and unloading, automation calls and their errors,
// the window and its settings, the registered status bits and type information.
#include <gtest/gtest.h>

#include <algorithm>

#include "activex/CactivexCtrl.h"
#include "activex/Exports.h"
#include "activex/TypeLibrary.h"
#include "support/TempRegistry.h"

namespace {

// A control created through the module's exports, as a container creates it.
class ControlComTest : public ::testing::Test {
protected:
    void SetUp() override {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(DllGetClassObject(CLSID_activex, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID__Dactivex, reinterpret_cast<void**>(&control)), S_OK);
        factory->Release();
    }
    void TearDown() override {
        if (control) control->Release();
    }

    HRESULT invoke(DISPID id, std::vector<VARIANT> args, VARIANT* result = nullptr, UINT* argError = nullptr,
                   REFIID iid = IID_NULL) {
        DISPPARAMS params{args.data(), nullptr, UINT(args.size()), 0};
        return control->Invoke(id, iid, 1033, DISPATCH_METHOD, &params, result, nullptr, argError);
    }
    static VARIANT bstr(BSTR b) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR, v.bstrVal = b;
        return v;
    }
    static VARIANT number(LONG n) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4, v.lVal = n;
        return v;
    }
    IOleObject* ole() {
        IOleObject* o = nullptr;
        EXPECT_EQ(control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&o)), S_OK);
        return o;
    }

    kestiv::test::TempRegistry registry;
    IDispatch* control = nullptr;
};

TEST_F(ControlComTest, ClassObjectsAndUnloading) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(IID__Dactivex, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
    ASSERT_EQ(DllGetClassObject(CLSID_activexPropPage, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IUnknown* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(control, IID_IUnknown, reinterpret_cast<void**>(&object)), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&object)), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    // A control, a factory reference and a server lock each keep the module loaded.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    control->Release();
    control = nullptr;
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Reaches a control's protected dispatch map through a member pointer.
struct DispatchMapOf : CactivexCtrl {
    static const DispatchMap& of(const CactivexCtrl& control) { return (control.*(&DispatchMapOf::GetDispatchMap))(); }
};

TEST_F(ControlComTest, EveryDescribedMethodIsDispatchedWithItsTypes) {
    const TypeDesc* described = activexTypeLibrary().find(IID__Dactivex);
    ASSERT_NE(described, nullptr);
    const DispatchMap& map = DispatchMapOf::of(*static_cast<CactivexCtrl*>(control));
    ASSERT_EQ(map.size(), described->funcs.size());
    for (const FuncDesc& f : described->funcs) {
        SCOPED_TRACE(f.name);
        auto entry = std::find_if(map.begin(), map.end(), [&](const DispatchEntry& e) { return e.id == f.id; });
        ASSERT_NE(entry, map.end());
        EXPECT_EQ(entry->result, f.result);
        std::vector<VARTYPE> params;
        for (const ParamDesc& p : f.params) params.push_back(p.type);
        EXPECT_EQ(entry->params, params);
    }
}

TEST_F(ControlComTest, NamesResolveThroughTheTypeLibrary) {
    BStr method(bstrFromUtf8("HTTPFALLBACKREQUEST")), param(bstrFromUtf8("url")), other(bstrFromUtf8("nope"));
    const OLECHAR* names[] = {method.get(), param.get()};
    DISPID ids[2] = {};
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, names, 2, 1033, ids), S_OK);
    EXPECT_EQ(ids[0], dispidHttpFallbackRequest);
    EXPECT_EQ(ids[1], 0);
    const OLECHAR* unknown[] = {other.get()};
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, unknown, 1, 1033, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    EXPECT_EQ(control->GetIDsOfNames(IID__Dactivex, names, 1, 1033, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(ControlComTest, CallsThatDoNotFitAreRefused) {
    BStr url(bstrFromUtf8("http://1.2.3.4/video/x"));
    UINT argError = 99;
    EXPECT_EQ(invoke(dispidHttpFallbackRequest, {}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(invoke(dispidHttpFallbackRequest, {bstr(url.get()), bstr(url.get())}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(invoke(dispidHttpFallbackRequest, {number(5)}, nullptr, &argError), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 0u);
    EXPECT_EQ(invoke(3, {}), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(invoke(dispidHttpFallbackConnect, {}, nullptr, nullptr, IID__Dactivex), DISP_E_UNKNOWNINTERFACE);
    VARIANT arg = bstr(url.get());
    DISPID named = 0;
    DISPPARAMS withName{&arg, &named, 1, 1};
    EXPECT_EQ(control->Invoke(dispidHttpFallbackRequest, IID_NULL, 1033, DISPATCH_METHOD, &withName, nullptr, nullptr,
                              nullptr),
              DISP_E_NONAMEDARGS);
    VARIANT result;
    EXPECT_EQ(invoke(dispidHttpFallbackConnect, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST_F(ControlComTest, WindowIsASubclassedStaticThatIgnoresReflectedCommands) {
    auto* ctrl = static_cast<CactivexCtrl*>(control);
    EXPECT_TRUE(ctrl->IsSubclassedControl());
    EXPECT_EQ(ctrl->GetControlFlags(),
              DWORD(COleControl::fastBeginPaint | COleControl::clipPaintDC | COleControl::noFlickerActivate));
    IOleObject* o = ole();
    EXPECT_EQ(o->DoVerb(OLEIVERB_INPLACEACTIVATE), S_OK);
    EXPECT_TRUE(ctrl->HasWindow());
    EXPECT_EQ(ctrl->GetWindowClassName(), "STATIC");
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
    CoTaskMemFree(ids.pElems);
    pages->Release();
}

TEST_F(ControlComTest, StatusBitsAndTypeInformationComeFromTheRegistration) {
    IOleObject* o = ole();
    DWORD status = 0;
    ITypeInfo* info = nullptr;
    EXPECT_EQ(o->GetMiscStatus(DVASPECT_CONTENT, &status), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(control->GetTypeInfo(0, 1033, &info), TYPE_E_LIBNOTREGISTERED);

    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(o->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
    EXPECT_EQ(status, 0x20191u);
    o->Release();
    ASSERT_EQ(control->GetTypeInfo(0, 1033, &info), S_OK);
    BSTR name = nullptr, help = nullptr;
    EXPECT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help), S_OK);
    EXPECT_EQ(utf8FromBstr(name) + "|" + utf8FromBstr(help), "_Dactivex|Dispatch interface for activex Control");
    SysFreeString(name);
    SysFreeString(help);
    EXPECT_EQ(info->GetDocumentation(dispidPctBuffered, nullptr, &help), S_OK);
    EXPECT_EQ(utf8FromBstr(help), "method pctBuffered");
    SysFreeString(help);
    info->Release();
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

}  // namespace
