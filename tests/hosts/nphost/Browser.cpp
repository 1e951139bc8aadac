/*
 * Implements the browser side of the plug-in interface for the test host. table() fills one
 * function table with static functions, and each of them reaches the single Browser through get().
 * Blocks from memAlloc are tracked in a set, so memFree can abort on a pointer it never gave out
 * and tests can count leaks. Scriptable objects are reference-counted and recorded both per
 * instance and per object, and release keeps the two maps in step. URL requests go to the Fetcher
 * set on the Browser, while exceptions and NPN_SetValue calls are recorded for tests to read back.
 */
#include "Browser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Fetcher.h"

namespace nphost {

Browser& Browser::get() {
    static Browser* browser = new Browser;  // lives as long as the process, like the plug-in's view of it
    return *browser;
}

NPNetscapeFuncs* Browser::table(int major, int minor) {
    // Clears every entry first, so any entry not assigned below stays null for the plug-in; each
    // call rewrites the same member and returns the same pointer.
    funcs = NPNetscapeFuncs{};
    funcs.size = sizeof funcs;
    // Major goes in the high byte and minor in the low byte: 0.27 gives 27, and 1.2 gives 0x0102,
    // which is 258.
    funcs.version = uint16_t(major << 8 | minor);
    funcs.geturl = getUrl;
    funcs.geturlnotify = getUrlNotify;
    funcs.destroystream = destroyStream;
    funcs.memalloc = memAlloc;
    funcs.memfree = memFree;
    funcs.setvalue = setValue;
    funcs.getstringidentifier = stringIdentifier;
    funcs.getstringidentifiers = stringIdentifiers;
    funcs.utf8fromidentifier = utf8FromIdentifier;
    funcs.createobject = createObject;
    funcs.retainobject = retainObject;
    funcs.releaseobject = releaseObject;
    funcs.releasevariantvalue = releaseVariantValue;
    funcs.setexception = setException;
    return &funcs;
}

void* Browser::memAlloc(uint32_t size) {
    // A zero-size request still gets a distinct 1-byte block, so it can be tracked and freed like
    // any other.
    void* p = std::malloc(size ? size : 1);
    if (p) get().blocks.insert(p);
    return p;
}

void Browser::memFree(void* p) {
    if (!p) return;
    // erase returns 0 both for a pointer never handed out and for one already freed, so a double
    // free also aborts here.
    if (!get().blocks.erase(p)) {
        std::fprintf(stderr, "nphost: NPN_MemFree of memory the browser did not give out\n");
        std::abort();
    }
    std::free(p);
}

NPObject* Browser::createObject(NPP npp, NPClass* aClass) {
    if (!aClass) return nullptr;
    // Without an allocate hook, the object is a plain memAlloc block and counts toward
    // outstanding() until it is freed.
    NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass)
                                        : static_cast<NPObject*>(memAlloc(sizeof(NPObject)));
    if (!object) return nullptr;
    object->_class = aClass;
    object->referenceCount = 1;
    get().objects[npp].insert(object);
    get().objectInstance[object] = npp;
    return object;
}

NPObject* Browser::retainObject(NPObject* object) {
    if (object) ++object->referenceCount;
    return object;
}

void Browser::releaseObject(NPObject* object) {
    // Only the release that brings the count to zero frees the object, so retains and releases
    // must balance.
    if (!object || --object->referenceCount != 0) return;
    Browser& b = get();
    // Both maps are cleared before deallocating, so neither holds a freed pointer afterwards.
    auto owner = b.objectInstance.find(object);
    if (owner != b.objectInstance.end()) {
        b.objects[owner->second].erase(object);
        b.objectInstance.erase(owner);
    }
    if (object->_class && object->_class->deallocate)
        object->_class->deallocate(object);
    else
        memFree(object);
}

void Browser::releaseVariantValue(NPVariant* variant) {
    // String contents must come from memAlloc (for example utf8FromIdentifier), or memFree aborts.
    if (variant->type == NPVariantType_String)
        memFree(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
    else if (variant->type == NPVariantType_Object)
        releaseObject(variant->value.objectValue);
    // The variant is left Void, so releasing it again does nothing.
    setVoid(*variant);
}

// Nothing is released here: the objects move under the null key, so a later releaseObject still
// finds them in objectInstance. When invalidate is set, the class's invalidate hook runs first.
void Browser::forgetInstanceObjects(NPP instance, bool invalidate) {
    auto found = objects.find(instance);
    if (found == objects.end()) return;
    for (NPObject* object : found->second) {
        if (invalidate && object->_class && object->_class->invalidate) object->_class->invalidate(object);
        objectInstance[object] = nullptr;
        objects[nullptr].insert(object);
    }
    objects.erase(instance);
}

NPIdentifier Browser::stringIdentifier(const NPUTF8* name) {
    if (!name) return nullptr;
    // operator[] adds a null slot for a new name, which the next line fills; equal text therefore
    // always yields the same pointer, and identifiers compare by pointer.
    std::string*& interned = get().identifiers[name];
    if (!interned) interned = new std::string(name);
    return interned;
}

void Browser::stringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* identifiers) {
    for (int32_t i = 0; i < count; ++i) identifiers[i] = stringIdentifier(names[i]);
}

NPUTF8* Browser::utf8FromIdentifier(NPIdentifier identifier) {
    if (!identifier) return nullptr;
    const std::string& name = *static_cast<std::string*>(identifier);
    // The copy comes from memAlloc, so the plug-in must free it with NPN_MemFree. For example,
    // "abc" takes 4 bytes, including the terminator.
    auto* copy = static_cast<NPUTF8*>(memAlloc(uint32_t(name.size() + 1)));
    if (copy) std::memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

void Browser::setException(NPObject*, const NPUTF8* message) {
    Browser& b = get();
    // A null message is stored as empty text and still counts as raised, but callers that test for
    // empty text then report no exception.
    b.exception = message ? message : "";
    b.exceptionRaised = true;
}

std::string Browser::takeException() {
    // Reading the flag also clears it, so each exception is reported once, and an old text is not
    // returned again.
    const bool raised = exceptionRaised;
    exceptionRaised = false;
    return raised ? exception : std::string();
}

NPError Browser::getUrl(NPP instance, const char* url, const char* target) {
    return fetch(instance, url, target, false, nullptr);
}

NPError Browser::getUrlNotify(NPP instance, const char* url, const char* target, void* notifyData) {
    return fetch(instance, url, target, true, notifyData);
}

NPError Browser::fetch(NPP instance, const char* url, const char* target, bool notify, void* notifyData) {
    Browser& b = get();
    if (!instance || !url) return NPERR_INVALID_PARAM;
    // Any target window is refused, because fetched data is only ever streamed into the plug-in
    // itself.
    if (b.refuseGetUrl || target) return NPERR_GENERIC_ERROR;
    // A missing fetcher and a URL that parseUrl rejects both report an invalid URL.
    if (!b.fetcher || !b.fetcher->start(instance, url, notify, notifyData)) return NPERR_INVALID_URL;
    return NPERR_NO_ERROR;
}

NPError Browser::destroyStream(NPP instance, NPStream* stream, NPReason reason) {
    Browser& b = get();
    return b.fetcher ? b.fetcher->destroy(instance, stream, reason) : NPERR_INVALID_PARAM;
}

NPError Browser::setValue(NPP instance, NPPVariable variable, void* value) {
    get().values[instance][variable] = reinterpret_cast<intptr_t>(value);
    return NPERR_NO_ERROR;
}

}  // namespace nphost
