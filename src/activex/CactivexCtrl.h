// CactivexCtrl: the Kestiv control that page script calls.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/Ptr.h"
#include "core/ThreadMutex.h"
#include "engine/Control.h"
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

    // How long a start may wait for the other engines to go and for its own to run:
    // defaultStartLimit, or for tests the KESTIV_TEST_START_MS setting.
    static constexpr std::chrono::seconds defaultStartLimit{30};
    static std::chrono::milliseconds startLimit();

    CactivexCtrl();
    // Ends a worker that is still running (the control lost its last reference without its
    // window being destroyed) together with its engine.
    ~CactivexCtrl() override;

    // Dispatch methods; all on the page's thread.
    // Stops every engine of the process, starts this control's engine and returns
    // "http://127.0.0.1:<its HTTP port>/" once it runs; "" when it cannot be created, the
    // table is full, it ends before it runs, or the stops or the start outlast startLimit (an
    // engine that has not run by then is stopped; its worker releases it).
    // Starts the worker when the control has none yet (no window so far).
    BSTR GetUrl();
    BSTR getChannelBaseUrl();
    // Unsubscribes the engine's player output.
    void unsubscribe();
    // Starts the relay helper for `url` and returns the URL it announces; null on failure.
    BSTR httpFallbackRequest(BSTR url);
    // Does nothing: the relay helper needs no second call.
    void httpFallbackConnect();
    // -1 without an engine, -2 while it does not run, else the engine's status.
    LONG status();
    // The engine's published figures; 0 without an engine.
    LONG bufsReceived();
    LONG bufsMissing();
    LONG pctBuffered();
    LONG bytesReceived();

    DWORD GetControlFlags() override;
    BOOL IsSubclassedControl() override;

protected:
    // The framework's creation, then the worker thread: -1 when either fails.
    int OnCreate(CREATESTRUCT* cs) override;
    // Stops the engine, ends the worker (joined without the engine lock) and releases an engine
    // the worker left.
    void OnDestroy() override;
    BOOL PreCreateWindow(CREATESTRUCT& cs) override;
    LRESULT OnOcmCommand(WPARAM wParam, LPARAM lParam) override;
    const DispatchMap& GetDispatchMap() const override;
    REFCLSID GetClassID() const override;
    void GetTypeLibID(GUID& tlid, WORD& major, WORD& minor) const override;
    std::vector<CLSID> GetPropPageIDs() const override;
    // Version 1.0 (the type library's) and no persistent property; the rest is the framework's.
    void DoPropExchange(CPropExchange* pPX) override;

private:
    friend struct CactivexCtrlTestAccess;

    // Starts the worker and waits, polling every 100 ms, until it runs; false when the thread
    // cannot be created.
    bool startWorker();
    void stopWorker();
    // The worker thread: runs each engine this control is given, then removes it.
    void workerLoop();
    std::string startEngine();
    // `value` of the engine, read under the engine lock; `none` without an engine.
    template <typename Read>
    LONG readEngine(Read value, LONG none);

    kestiv::Ptr<kestiv::Control> engine;
    std::thread thread;
    kestiv::ThreadMutex engineLock;  // guards `engine`
    std::vector<std::string> extraArgs;
    std::atomic<bool> workerRunning{false};
};
