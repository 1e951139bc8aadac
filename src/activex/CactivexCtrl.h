// CactivexCtrl: the Kestiv control that page script calls.
#pragma once

#include "platform/com/ObjectFactory.h"
#include "platform/com/OleControl.h"

class CactivexCtrl : public COleControl {
public:
    // ProgID "Kestiv TV Core 0.9.16", type name string 1, toolbox bitmap 1, apartment threading,
    // not insertable, miscellaneous status activexMiscStatus.
    class CactivexCtrlFactory : public COleObjectFactory {
    public:
        CactivexCtrlFactory();
        BOOL UpdateRegistry(BOOL registering) override;
    };
    static CactivexCtrlFactory factory;

    static constexpr DWORD activexMiscStatus = OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST |
                                               OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                                               OLEMISC_RECOMPOSEONRESIZE;

    CactivexCtrl();
    ~CactivexCtrl() override;

    // Dispatch methods (page thread).
    // Starts the relay helper for `url` and returns the URL it announces; null on failure.
    BSTR httpFallbackRequest(BSTR url);
    // Does nothing: the relay helper needs no second call.
    void httpFallbackConnect();

    DWORD GetControlFlags() override;
    BOOL IsSubclassedControl() override;

protected:
    BOOL PreCreateWindow(CREATESTRUCT& cs) override;
    LRESULT OnOcmCommand(WPARAM wParam, LPARAM lParam) override;
    const DispatchMap& GetDispatchMap() const override;
    REFCLSID GetClassID() const override;
    void GetTypeLibID(GUID& tlid, WORD& major, WORD& minor) const override;
    std::vector<CLSID> GetPropPageIDs() const override;
};
