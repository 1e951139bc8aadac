// RuntimeNPObject: base of the plug-in's scripting objects. The browser sees the NPObject that
// follows the virtual table pointer; the class entries map it back and call the virtual
// operations, whose result codes become the browser's true, false or exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/npapi/NpRuntime.h"

// Lives in browser memory (NPN_MemAlloc / NPN_MemFree). Browser thread only.
class RuntimeNPObject : public NPObject {
public:
    // Result codes of the virtual operations.
    enum InvokeResult {
        INVOKERESULT_NO_ERROR = 0,        // true
        INVOKERESULT_GENERIC_ERROR = 1,   // false, no exception
        INVOKERESULT_NO_SUCH_METHOD = 2,  // false, "No such method or arguments mismatch"
        INVOKERESULT_INVALID_ARGS = 3,    // false, "Invalid arguments"
        INVOKERESULT_INVALID_VALUE = 4,   // false, "Invalid value in assignment"
        INVOKERESULT_OUT_OF_MEMORY = 5,   // false, "Out of memory"
    };

    // Browser memory; null (and no object) when the browser has none.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* p);

    RuntimeNPObject(NPP instance, NPClass* aClass);
    virtual ~RuntimeNPObject() = default;
    RuntimeNPObject(const RuntimeNPObject&) = delete;
    RuntimeNPObject& operator=(const RuntimeNPObject&) = delete;

    virtual int getProperty(int index, NPVariant* result);
    virtual int setProperty(int index, const NPVariant* value);
    virtual int removeProperty(int index);
    virtual int invoke(int index, const NPVariant* args, uint32_t argCount, NPVariant* result);
    // Void result, success.
    virtual int invokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result);

    // What the browser is told for `code`: true for success; false otherwise, after raising the
    // code's exception text (if it has one) on this object.
    bool returnInvokeResult(int code);
    // The exception text of `code`, null for codes without one.
    static const char* exceptionText(int code);

    static RuntimeNPObject* of(NPObject* object) { return static_cast<RuntimeNPObject*>(object); }

    // The element this object belongs to; null once the browser has invalidated it.
    NPP instance;

protected:
    // `text` as a string result in browser memory; a null result when the browser cannot
    // allocate it.
    static void stringResult(NPVariant* result, const std::string& text);
};
