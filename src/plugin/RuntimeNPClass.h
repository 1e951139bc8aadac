// RuntimeNPClass<T>: the scripting class of the objects of type T (a RuntimeNPObject). Its
// NPClass entries map the browser's objects and identifiers to T's operations by index.
#pragma once

#include <new>

#include "core/ThreadMutex.h"
#include "plugin/BrowserFuncs.h"
#include "plugin/RuntimeNPObject.h"

// T names its properties and methods in index order: T::propertyCount, T::propertyNames,
// T::methodCount, T::methodNames. One class exists per process, made on first use (on the
// browser thread, after the browser's table is kept) and never freed.
template <typename T>
class RuntimeNPClass : public NPClass {
public:
    static RuntimeNPClass* getClass();
    virtual ~RuntimeNPClass() = default;

    // The index of the method or property named by `name`; -1 when it names none.
    int indexOfMethod(NPIdentifier name) const { return indexOf(methodIdentifiers, T::methodCount, name); }
    int indexOfProperty(NPIdentifier name) const { return indexOf(propertyIdentifiers, T::propertyCount, name); }

    NPIdentifier propertyIdentifiers[T::propertyCount] = {};
    NPIdentifier methodIdentifiers[T::methodCount] = {};

private:
    RuntimeNPClass();

    static int indexOf(const NPIdentifier* ids, int count, NPIdentifier name) {
        if (!name) return -1;
        for (int i = 0; i < count; ++i)
            if (ids[i] == name) return i;
        return -1;
    }
    static RuntimeNPClass* classOf(NPObject* object) { return static_cast<RuntimeNPClass*>(object->_class); }
    // The object's operation `op`, false without an instance.
    template <typename Op>
    static bool call(NPObject* object, Op op) {
        RuntimeNPObject* self = RuntimeNPObject::of(object);
        return self->instance ? self->returnInvokeResult(op(self)) : false;
    }

    static NPObject* Allocate(NPP npp, NPClass* aClass) {
        RuntimeNPObject* object = new T(npp, aClass);
        return object;  // null when the browser had no memory for it
    }
    static void Deallocate(NPObject* object) { delete RuntimeNPObject::of(object); }
    static void Invalidate(NPObject* object) { RuntimeNPObject::of(object)->instance = nullptr; }
    static bool HasMethod(NPObject* object, NPIdentifier name) { return classOf(object)->indexOfMethod(name) >= 0; }
    static bool HasProperty(NPObject* object, NPIdentifier name) {
        return classOf(object)->indexOfProperty(name) >= 0;
    }
    static bool Invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                       NPVariant* result) {
        const int index = classOf(object)->indexOfMethod(name);
        if (index < 0) return false;
        setVoid(*result);
        return call(object, [&](RuntimeNPObject* self) { return self->invoke(index, args, argCount, result); });
    }
    static bool InvokeDefault(NPObject* object, const NPVariant* args, uint32_t argCount, NPVariant* result) {
        setVoid(*result);
        return call(object, [&](RuntimeNPObject* self) { return self->invokeDefault(args, argCount, result); });
    }
    static bool GetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
        const int index = classOf(object)->indexOfProperty(name);
        if (index < 0) return false;
        setVoid(*result);
        return call(object, [&](RuntimeNPObject* self) { return self->getProperty(index, result); });
    }
    static bool SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
        const int index = classOf(object)->indexOfProperty(name);
        if (index < 0) return false;
        return call(object, [&](RuntimeNPObject* self) { return self->setProperty(index, value); });
    }
    static bool RemoveProperty(NPObject* object, NPIdentifier name) {
        const int index = classOf(object)->indexOfProperty(name);
        if (index < 0) return false;
        return call(object, [&](RuntimeNPObject* self) { return self->removeProperty(index); });
    }
};

template <typename T>
RuntimeNPClass<T>* RuntimeNPClass<T>::getClass() {
    static kestiv::ThreadMutex lock;
    static RuntimeNPClass* single = nullptr;
    kestiv::Guard<kestiv::ThreadMutex> hold(lock);
    if (!single) single = new RuntimeNPClass;
    return single;
}

template <typename T>
RuntimeNPClass<T>::RuntimeNPClass()
    : NPClass{NP_CLASS_STRUCT_VERSION_1, &Allocate, &Deallocate, &Invalidate, &HasMethod, &Invoke, &InvokeDefault,
              &HasProperty, &GetProperty, &SetProperty, &RemoveProperty, nullptr, nullptr} {
    NPN_GetStringIdentifiers(const_cast<const NPUTF8**>(T::propertyNames), T::propertyCount, propertyIdentifiers);
    NPN_GetStringIdentifiers(const_cast<const NPUTF8**>(T::methodNames), T::methodCount, methodIdentifiers);
}
