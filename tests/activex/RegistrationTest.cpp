// Self-registration of the control module against a registry file of each test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "activex/CactivexCtrl.h"
#include "activex/Exports.h"
#include "activex/TypeLibrary.h"
#include "platform/com/ControlModule.h"
#include "platform/registry/Registry.h"
#include "support/TempRegistry.h"

namespace {

using kestiv::Registry;
using kestiv::RegistryTree;
using kestiv::RegistryValue;

// Each key is a full path under the classes hive, built from a GUID's text form, so the tests
// compare exactly what registration writes.
const std::string root = "HKEY_CLASSES_ROOT\\";
const std::string control = root + "CLSID\\" + guidText(CLSID_activex);
const std::string page = root + "CLSID\\" + guidText(CLSID_activexPropPage);
const std::string typeLib = root + "TypeLib\\" + guidText(LIBID_activexLib);
const std::string controlProgId = root + "Kestiv TV Core 0.9.16";
const std::string pageProgId = root + "ACTIVEX.activexPropPage.1";
// The control lists its categories under its own class key, while the categories themselves are
// defined under the Component Categories key below.
const std::string implemented = control + "\\Implemented Categories\\";
const std::string safeForScripting = guidText(CATID_SafeForScripting);
const std::string safeForInitializing = guidText(CATID_SafeForInitializing);
const std::string categories = root + "Component Categories\\";

// Each test gets a fresh TempRegistry in the registry field, so nothing written by one test is
// seen by the next; the helpers reach it only through Registry::read and Registry::update
// callbacks.
class RegistrationTest : public ::testing::Test {
protected:
    // The callback's 0L return is just its status; only the captured found flag carries the
    // answer.
    bool has(const std::string& key) {
        bool found = false;
        Registry::read([&](const RegistryTree& t) {
            found = t.hasKey(key);
            return 0L;
        });
        return found;
    }
    std::string text(const std::string& key, const std::string& name = "") {
        RegistryValue v;
        Registry::read([&](const RegistryTree& t) { return t.queryValue(key, name, v); });
        return v.type == kestiv::REG_SZ ? v.data : "<none>";
    }
    // Refusing writes at one key makes exactly one registration step fail there; allow lifts the
    // refusal through the false argument.
    void deny(const std::string& key) {
        ASSERT_EQ(Registry::update([&](RegistryTree& t) { return t.denyWrites(key); }), kestiv::ERROR_SUCCESS);
    }
    void allow(const std::string& key) {
        ASSERT_EQ(Registry::update([&](RegistryTree& t) { return t.denyWrites(key, false); }), kestiv::ERROR_SUCCESS);
    }

    kestiv::test::TempRegistry registry;
};

// Registers once and checks the control's ProgID, class, server, threading model, bitmap, status,
// type library and version, the property page, the library with both interfaces, and both category
// listings, then unregisters.
TEST_F(RegistrationTest, RecordsClassesTypeLibraryAndBothSafetyCategories) {
    ASSERT_TRUE(AfxModuleReady());
    ASSERT_EQ(DllRegisterServer(), S_OK);
    const std::string module = AfxModulePath();

    EXPECT_EQ(text(controlProgId), "Kestiv TV Core");
    EXPECT_EQ(text(controlProgId + "\\CLSID"), guidText(CLSID_activex));
    EXPECT_EQ(text(control), "Kestiv TV Core");
    EXPECT_EQ(text(control + "\\ProgID"), "Kestiv TV Core 0.9.16");
    EXPECT_EQ(text(control + "\\InprocServer32"), module);
    EXPECT_EQ(text(control + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(text(control + "\\ToolboxBitmap32"), module + ", 1");
    // MiscStatus is stored as the decimal text of the number, so it is compared through
    // std::to_string.
    EXPECT_EQ(text(control + "\\MiscStatus\\1"), std::to_string(0x20191));
    EXPECT_EQ(text(control + "\\TypeLib"), guidText(LIBID_activexLib));
    EXPECT_EQ(text(control + "\\Version"), "1.0");
    // The control is marked as a control but not as insertable.
    EXPECT_TRUE(has(control + "\\Control"));
    EXPECT_FALSE(has(control + "\\Insertable"));

    EXPECT_EQ(text(page), "Kestiv TV Core Property Page");
    EXPECT_EQ(text(page + "\\ProgID"), "ACTIVEX.activexPropPage.1");
    EXPECT_EQ(text(pageProgId + "\\CLSID"), guidText(CLSID_activexPropPage));

    EXPECT_EQ(text(typeLib + "\\1.0"), "activex ActiveX Control module");
    EXPECT_EQ(text(typeLib + "\\1.0\\409\\win32"), module);
    EXPECT_EQ(text(root + "Interface\\" + guidText(IID__Dactivex)), "_Dactivex");
    EXPECT_EQ(text(root + "Interface\\" + guidText(IID__DactivexEvents)), "_DactivexEvents");

    EXPECT_TRUE(has(implemented + safeForScripting));
    EXPECT_TRUE(has(implemented + safeForInitializing));
    // Category descriptions are read under the value name "409"; the double space in the scripting
    // text is part of what is expected.
    EXPECT_EQ(text(categories + safeForScripting, "409"), "Controls safely  scriptable!");
    EXPECT_EQ(text(categories + safeForInitializing, "409"), "Controls safely initializable from persistent data!");

    // Registering again changes nothing.
    EXPECT_EQ(DllRegisterServer(), S_OK);

    // Unregistration must remove each class, ProgID, library and interface key, while the category
    // definitions survive.
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    for (const std::string& key : {control, page, controlProgId, pageProgId, typeLib,
                                   root + "Interface\\" + guidText(IID__Dactivex)}) {
        EXPECT_FALSE(has(key)) << key;
    }
    // The categories themselves stay registered.
    EXPECT_EQ(text(categories + safeForScripting, "409"), "Controls safely  scriptable!");
}

TEST_F(RegistrationTest, RegisteredTypeLibraryReadsBackWithTheControlsMethods) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    TypeLibDesc lib;
    // Version 1.0 with locale 1033 is the registration the library was written under; the last
    // check shows a different locale finds nothing.
    ASSERT_EQ(LoadRegTypeLib(LIBID_activexLib, 1, 0, 1033, lib), S_OK);
    EXPECT_EQ(lib.name, "activexLib");
    const TypeDesc* dispatch = lib.find(IID__Dactivex);
    ASSERT_NE(dispatch, nullptr);
    std::vector<std::string> names;
    // Each function becomes "id name help", so one comparison covers order, the ids 4 to 13 and
    // the help strings.
    for (const FuncDesc& f : dispatch->funcs) names.push_back(std::to_string(f.id) + " " + f.name + " " + f.help);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "4 GetUrl method GetUrl", "5 unsubscribe method unsubscribe",
                         "6 httpFallbackRequest method httpFallbackRequest",
                         "7 httpFallbackConnect method httpFallbackConnect",
                         "8 getChannelBaseUrl method getChannelBaseUrl", "9 status method status",
                         "10 bufsReceived method bufsReceived", "11 bufsMissing method bufsMissing",
                         "12 pctBuffered method pctBuffered", "13 bytesReceived method bytesReceived"}));
    // funcs[2] is httpFallbackRequest, the third in the list above, whose single parameter is a
    // BSTR named url.
    ASSERT_EQ(dispatch->funcs[2].params.size(), 1u);
    EXPECT_EQ(dispatch->funcs[2].params[0].name, "url");
    EXPECT_EQ(dispatch->funcs[2].params[0].type, VT_BSTR);
    const TypeDesc* coclass = lib.find(CLSID_activex);
    ASSERT_NE(coclass, nullptr);
    EXPECT_EQ(coclass->help, "activex Control");
    EXPECT_EQ(coclass->defaultInterface, "_Dactivex");
    EXPECT_EQ(coclass->sourceInterface, "_DactivexEvents");
    // Another language does not find a library registered for 1033 only.
    EXPECT_EQ(LoadRegTypeLib(LIBID_activexLib, 1, 0, 0x407, lib), TYPE_E_LIBNOTREGISTERED);
}

// A step that the registry refuses: what registration returns and what it leaves behind.
struct FailingStep {
    // Labels the test instance through PrintTo and the name generator.
    const char* name;
    // Key whose writes are refused, so the step that writes there fails.
    std::string deniedKey;
    // Result DllRegisterServer must return.
    HRESULT expected;
    // Whether the class, ProgID and library keys remain after the failure; the four checks expect
    // them together, all kept or all gone.
    bool classesLeft;
    // Whether the SafeForInitializing listing under the control exists.
    bool initializingListed;
    bool scriptingKey;  // the denied key itself exists: the rule is kept on it
};

// Makes gtest print a step by its name instead of its raw bytes.
void PrintTo(const FailingStep& step, std::ostream* out) { *out << step.name; }

class FailingRegistration : public RegistrationTest, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(FailingRegistration, StopsAtTheFailingStep) {
    const FailingStep& step = GetParam();
    deny(step.deniedKey);
    EXPECT_EQ(DllRegisterServer(), step.expected);
    EXPECT_EQ(has(control + "\\InprocServer32"), step.classesLeft);
    EXPECT_EQ(has(controlProgId), step.classesLeft);
    EXPECT_EQ(has(page + "\\InprocServer32"), step.classesLeft);
    EXPECT_EQ(has(typeLib + "\\1.0"), step.classesLeft);
    // Listings show how far category steps went before the refusal.
    EXPECT_EQ(has(implemented + safeForInitializing), step.initializingListed);
    EXPECT_EQ(has(implemented + safeForScripting), step.scriptingKey);
}

// Instances follow the registration order: library, classes, then SafeForInitializing created and
// listed, then SafeForScripting created and listed. Library or class failures undo everything;
// category failures return E_ACCESSDENIED and keep the classes. For ListSecondCategory the
// initializing listing and the denied scripting key both exist.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailingRegistration,
    ::testing::Values(
        FailingStep{"TypeLibrary", root + "TypeLib", SELFREG_E_TYPELIB, false, false, false},
        // The page fails after the control was written: both classes and the library go again.
        FailingStep{"Class", page, SELFREG_E_CLASS, false, false, false},
        FailingStep{"CreateFirstCategory", categories + safeForInitializing, E_ACCESSDENIED, true, false, false},
        FailingStep{"ListFirstCategory", control + "\\Implemented Categories", E_ACCESSDENIED, true, false, false},
        FailingStep{"CreateSecondCategory", categories + safeForScripting, E_ACCESSDENIED, true, true, false},
        FailingStep{"ListSecondCategory", implemented + safeForScripting, E_ACCESSDENIED, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Unregistration keeps going after a refused step and reports the earliest failure, while every
// other step still removes its keys.
TEST_F(RegistrationTest, UnregistrationRunsEveryStepAndReturnsTheFirstFailure) {
    struct Case {
        std::string deniedKey;
        HRESULT expected;
        std::vector<std::string> left;  // what the refused step could not remove
    };
    // Denying a key under the control's class keeps that class and its ProgID from being removed,
    // yet the result is still SELFREG_E_CLASS, the first failure.
    const Case cases[] = {
        {typeLib + "\\1.0", SELFREG_E_TYPELIB, {typeLib + "\\1.0"}},
        {page, SELFREG_E_CLASS, {page, pageProgId}},
        // The control's class cannot go; the later listing steps still run (the scripting one fails too).
        {implemented + safeForScripting, SELFREG_E_CLASS, {control, controlProgId}},
    };
    // Everything registration creates; after each case's refusal is lifted, all of these must be
    // gone.
    const std::vector<std::string> registered = {typeLib + "\\1.0", control, page, controlProgId, pageProgId};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deniedKey);
        // Each case registers afresh, since the previous case ended with everything removed.
        ASSERT_EQ(DllRegisterServer(), S_OK);
        deny(c.deniedKey);
        EXPECT_EQ(DllUnregisterServer(), c.expected);
        for (const std::string& key : registered) {
            const bool left = std::find(c.left.begin(), c.left.end(), key) != c.left.end();
            EXPECT_EQ(has(key), left) << key;
        }
        // The initializing listing is removed in every case, showing that steps after the refused
        // one ran.
        EXPECT_FALSE(has(implemented + safeForInitializing));
        // The second unregistration's result is ignored; it only has to clear what was left so the
        // next case starts empty.
        allow(c.deniedKey);
        DllUnregisterServer();
        for (const std::string& key : registered) EXPECT_FALSE(has(key)) << key;
    }
}

}  // namespace
