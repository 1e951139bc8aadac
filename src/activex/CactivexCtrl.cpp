/*
 * Each control runs one worker thread and owns at most one engine, whose pointer is guarded by
 * engineLock. GetUrl and getChannelBaseUrl go through startEngine, which stops every engine in the
 * process-wide table, adds a new one to it and polls until it runs. The worker thread picks that
 * engine up, runs it until run returns, then removes it from the table. stopWorker, called from
 * OnDestroy and the destructor, stops the engine, ends and joins the worker, and releases an
 * engine the worker never ran. The status and figure methods read the engine through readEngine,
 * under the same lock.
 */
#include "activex/CactivexCtrl.h"

#include "activex/CoreInstanceTable.h"
#include "activex/RelayHelperStarter.h"
#include "activex/Resources.h"
#include "activex/TypeLibrary.h"
#include "activex/WaitSetting.h"
#include "platform/Clock.h"
#include "platform/com/ControlRegistration.h"

using kestiv::Control;
using kestiv::Guard;
using kestiv::Ptr;
using kestiv::ThreadMutex;

namespace {

constexpr const char* controlProgId = "Kestiv TV Core 0.9.16";
// 100000 µs, so 100 ms. This is the poll period of startWorker, of the idle worker and of
// startEngine's wait for a running engine.
constexpr std::uint64_t pollMicros = 100000;

// Held around "stop all, create, wait until it runs", so that two pages' threads never start
// two engines at once.
ThreadMutex& startLock() {
    // A function-local static, so one lock is shared by every control of the process and exists
    // from its first use.
    static ThreadMutex lock;
    return lock;
}

// The new control is handed out through its IDispatch interface.
IUnknown* createControl() { return static_cast<IDispatch*>(new CactivexCtrl); }

}  // namespace

CactivexCtrl::CactivexCtrlFactory::CactivexCtrlFactory()
    : COleObjectFactory(CLSID_activex, &createControl, FALSE, controlProgId) {}

BOOL CactivexCtrl::CactivexCtrlFactory::UpdateRegistry(BOOL registering) {
    if (registering) {
        return AfxOleRegisterControlClass(GetClassID(), GetProgID(), IDS_ACTIVEX, IDB_ACTIVEX,
                                          afxRegApartmentThreading, activexMiscStatus, LIBID_activexLib,
                                          activexLibMajor, activexLibMinor);
    }
    return AfxOleUnregisterClass(GetClassID(), GetProgID());
}

CactivexCtrl::CactivexCtrl() { InitializeIIDs(&IID__Dactivex, &IID__DactivexEvents); }

CactivexCtrl::~CactivexCtrl() { stopWorker(); }

const DispatchMap& CactivexCtrl::GetDispatchMap() const {
    // Built once, on first use, and shared by all controls. Each entry binds a dispatch id to the
    // method that script calls.
    static const DispatchMap map = {
        DISP_FUNCTION<&CactivexCtrl::GetUrl>(dispidGetUrl),
        DISP_FUNCTION<&CactivexCtrl::unsubscribe>(dispidUnsubscribe),
        DISP_FUNCTION<&CactivexCtrl::httpFallbackRequest>(dispidHttpFallbackRequest),
        DISP_FUNCTION<&CactivexCtrl::httpFallbackConnect>(dispidHttpFallbackConnect),
        DISP_FUNCTION<&CactivexCtrl::getChannelBaseUrl>(dispidGetChannelBaseUrl),
        DISP_FUNCTION<&CactivexCtrl::status>(dispidStatus),
        DISP_FUNCTION<&CactivexCtrl::bufsReceived>(dispidBufsReceived),
        DISP_FUNCTION<&CactivexCtrl::bufsMissing>(dispidBufsMissing),
        DISP_FUNCTION<&CactivexCtrl::pctBuffered>(dispidPctBuffered),
        DISP_FUNCTION<&CactivexCtrl::bytesReceived>(dispidBytesReceived),
    };
    return map;
}

REFCLSID CactivexCtrl::GetClassID() const { return CLSID_activex; }

void CactivexCtrl::GetTypeLibID(GUID& tlid, WORD& major, WORD& minor) const {
    tlid = LIBID_activexLib;
    major = activexLibMajor;
    minor = activexLibMinor;
}

std::vector<CLSID> CactivexCtrl::GetPropPageIDs() const { return {CLSID_activexPropPage}; }

void CactivexCtrl::DoPropExchange(CPropExchange* pPX) {
    // MAKELONG puts activexLibMinor in the low word and activexLibMajor in the high word.
    ExchangeVersion(pPX, MAKELONG(activexLibMinor, activexLibMajor));
    COleControl::DoPropExchange(pPX);
}

DWORD CactivexCtrl::GetControlFlags() { return COleControl::GetControlFlags() | noFlickerActivate; }

// The control's window is a "STATIC" window that draws nothing.
BOOL CactivexCtrl::IsSubclassedControl() { return TRUE; }

BOOL CactivexCtrl::PreCreateWindow(CREATESTRUCT& cs) {
    cs.lpszClass = "STATIC";
    return COleControl::PreCreateWindow(cs);
}

// Reflected command notifications from the STATIC window are ignored.
LRESULT CactivexCtrl::OnOcmCommand(WPARAM, LPARAM) { return 0; }

int CactivexCtrl::OnCreate(CREATESTRUCT* cs) {
    if (COleControl::OnCreate(cs) == -1) return -1;
    // Calling startWorker here would assign over a joinable std::thread, and that assignment calls
    // std::terminate.
    if (thread.joinable()) return 0;  // started by a GetUrl before the window existed
    return startWorker() ? 0 : -1;
}

void CactivexCtrl::OnDestroy() {
    stopWorker();
    COleControl::OnDestroy();
}

bool CactivexCtrl::startWorker() {
    try {
        // The std::thread constructor throws std::system_error when no thread can be started.
        thread = std::thread(&CactivexCtrl::workerLoop, this);
    } catch (const std::system_error&) {
        return false;
    }
    while (!workerRunning) kestiv::sleepMicros(pollMicros);
    return true;
}

void CactivexCtrl::stopWorker() {
    {
        Guard<ThreadMutex> guard(engineLock);
        // Stopping under the lock makes the engine's run return, so the worker gets past its
        // current run.
        if (engine) engine->stop();
    }
    // Cleared only after the stop, so the worker's loop ends once the current run has returned.
    workerRunning = false;
    // The worker takes the engine lock to remove its engine, so it is joined without it.
    if (thread.joinable()) thread.join();
    CoreInstanceTable& table = CoreInstanceTable::instance();  // its creation lock is taken alone
    Guard<ThreadMutex> guard(engineLock);
    if (!engine) return;
    Control* left = engine.get();  // created but never run: the table holds its last reference
    engine = nullptr;
    // engineLock is held here, as the table's lock order requires: the engine lock comes before
    // the table's lock.
    table.remove(left);
}

void CactivexCtrl::workerLoop() {
    CoreInstanceTable& table = CoreInstanceTable::instance();  // its creation lock is taken alone
    workerRunning = true;
    while (workerRunning) {
        Ptr<Control> current;
        {
            Guard<ThreadMutex> guard(engineLock);
            // A reference is copied under the lock so that run happens without the lock held.
            // stopWorker, startEngine and the readers can take the lock while the engine runs.
            current = engine;
        }
        if (!current) {
            kestiv::sleepMicros(pollMicros);
            continue;
        }
        try {
            current->run();
        } catch (...) {
            // Whatever ends an engine (Exception, a standard exception, anything) ends only it.
        }
        Guard<ThreadMutex> guard(engineLock);
        Control* ran = current.get();
        current = nullptr;  // counts are not atomic: every change happens under the engine lock
        // The control's pointer is cleared only if it still names the engine that ran.
        if (engine.get() == ran) engine = nullptr;
        table.remove(ran);  // its teardown runs here
    }
}

std::string CactivexCtrl::startEngine() {
    // A control that has no window yet has no worker, so one is started here first.
    if (!thread.joinable() && !startWorker()) return "";
    CoreInstanceTable& table = CoreInstanceTable::instance();  // its creation lock is taken alone
    Guard<ThreadMutex> start(startLock());
    const std::chrono::milliseconds limit = startLimit();
    // The deadline is fixed before stopAll, so the wait for the engine to run gets only what
    // stopAll leaves. For example, with a 30 s limit, a 10 s stopAll leaves 20 s.
    const auto deadline = kestiv::SteadyClock::now() + limit;
    // This also stops the control's own previous engine; its worker removes it from the table.
    if (!table.stopAll(limit)) return "";
    {
        Guard<ThreadMutex> guard(engineLock);
        std::vector<std::string> args{"KestivActiveX"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        // The pointers point into `args`, so they stay valid only within this block.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        try {
            // add returns null when all slots are full; the loop below then returns "".
            engine = table.add(int(args.size()), argv.data());
        } catch (...) {
            return "";  // a usage text, an Exception: no engine is stored
        }
    }
    for (;;) {
        {
            Guard<ThreadMutex> guard(engineLock);
            // The pointer is null when the table was full, or when the worker already ran this
            // engine and removed it.
            if (!engine) return "";
            if (engine->isRunning()) return "http://127.0.0.1:" + std::to_string(engine->httpPort()) + "/";
        }
        if (kestiv::SteadyClock::now() >= deadline) {
            // Not run in time: stopped now, so that the worker ends it as soon as it takes it up.
            Guard<ThreadMutex> guard(engineLock);
            if (engine) engine->stop();
            return "";
        }
        kestiv::sleepMicros(pollMicros);
    }
}

std::chrono::milliseconds CactivexCtrl::startLimit() { return waitSetting("KESTIV_TEST_START_MS", defaultStartLimit); }

BSTR CactivexCtrl::GetUrl() { return bstrFromUtf8(startEngine()); }

// This is GetUrl itself, so calling it also stops every engine and starts a new one.
BSTR CactivexCtrl::getChannelBaseUrl() { return GetUrl(); }

void CactivexCtrl::unsubscribe() {
    Guard<ThreadMutex> guard(engineLock);
    if (engine) engine->unsubscribe();
}

template <typename Read>
LONG CactivexCtrl::readEngine(Read value, LONG none) {
    // The lambda runs under the lock, so the worker cannot remove the engine while it is being
    // read.
    Guard<ThreadMutex> guard(engineLock);
    return engine ? LONG(value(*engine)) : none;
}

LONG CactivexCtrl::status() {
    // -1 means no engine, and -2 means an engine that is not running.
    return readEngine([](Control& e) { return e.isRunning() ? e.status() : -2; }, -1);
}

LONG CactivexCtrl::bufsReceived() {
    return readEngine([](Control& e) { return e.bufsReceived(); }, 0);
}

LONG CactivexCtrl::bufsMissing() {
    return readEngine([](Control& e) { return e.bufsMissing(); }, 0);
}

LONG CactivexCtrl::pctBuffered() {
    return readEngine([](Control& e) { return e.pctBuffered(); }, 0);
}

LONG CactivexCtrl::bytesReceived() {
    return readEngine([](Control& e) { return e.bytesReceived(); }, 0);
}

BSTR CactivexCtrl::httpFallbackRequest(BSTR url) {
    const std::optional<std::string> announced = RelayHelperStarter::start(utf8FromBstr(url));
    // An empty result from the starter becomes a null BSTR.
    return announced ? bstrFromUtf8(*announced) : nullptr;
}

void CactivexCtrl::httpFallbackConnect() {}
