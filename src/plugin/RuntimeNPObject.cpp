/*
 * Supplies the default behaviour of every scripting object and turns result codes into the
 * browser's answer. Objects live in browser memory. The base's property and invoke operations fail
 * with a generic error, and invokeDefault succeeds with a void result. returnInvokeResult gives
 * true for success; for any other code it gives false and raises an exception only for codes that
 * have text.
 */
#include "plugin/RuntimeNPObject.h"

#include <limits>

#include "plugin/BrowserFuncs.h"

void* RuntimeNPObject::operator new(std::size_t size) noexcept {
    // NPN_MemAlloc takes a 32-bit size, so a larger request yields null; a null from this noexcept
    // new means no constructor runs.
    if (size > std::numeric_limits<uint32_t>::max()) return nullptr;
    return NPN_MemAlloc(uint32_t(size));
}

void RuntimeNPObject::operator delete(void* p) { NPN_MemFree(p); }

// The NPObject starts with a reference count of 1, held by whoever the browser hands it to.
RuntimeNPObject::RuntimeNPObject(NPP npp, NPClass* aClass) : NPObject{aClass, 1}, instance(npp) {}

int RuntimeNPObject::getProperty(int, NPVariant*) { return INVOKERESULT_GENERIC_ERROR; }

int RuntimeNPObject::setProperty(int, const NPVariant*) { return INVOKERESULT_GENERIC_ERROR; }

int RuntimeNPObject::removeProperty(int) { return INVOKERESULT_GENERIC_ERROR; }

int RuntimeNPObject::invoke(int, const NPVariant*, uint32_t, NPVariant*) { return INVOKERESULT_GENERIC_ERROR; }

int RuntimeNPObject::invokeDefault(const NPVariant*, uint32_t, NPVariant* result) {
    setVoid(*result);
    return INVOKERESULT_NO_ERROR;
}

const char* RuntimeNPObject::exceptionText(int code) {
    switch (code) {
        case INVOKERESULT_NO_SUCH_METHOD:
            return "No such method or arguments mismatch";
        case INVOKERESULT_INVALID_ARGS:
            return "Invalid arguments";
        case INVOKERESULT_INVALID_VALUE:
            return "Invalid value in assignment";
        case INVOKERESULT_OUT_OF_MEMORY:
            return "Out of memory";
        default:
            // GENERIC_ERROR and unknown codes have no text, so they give false with no exception.
            return nullptr;
    }
}

bool RuntimeNPObject::returnInvokeResult(int code) {
    if (code == INVOKERESULT_NO_ERROR) return true;
    if (const char* text = exceptionText(code)) NPN_SetException(this, text);
    return false;
}

void RuntimeNPObject::stringResult(NPVariant* result, const std::string& text) {
    // The text is copied into browser memory, since a string result is handed over to the browser;
    // if the copy fails, script gets null instead.
    if (char* copy = copyToBrowserMemory(text.data(), text.size()))
        setString(*result, copy, uint32_t(text.size()));
    else
        setNull(*result);
}
