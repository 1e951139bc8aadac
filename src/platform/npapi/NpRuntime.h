// Browser plug-in interface, scripting part: identifiers, strings, variants, objects and object
// classes through which page script calls into a plug-in. Layouts follow the interface browsers
// implement.
#pragma once

#include <cstdint>

#include "platform/npapi/NpTypes.h"

extern "C" {

using NPUTF8 = char;
using NPIdentifier = void*;

// A UTF-8 text that need not end in a zero byte: `UTF8Length` bytes count.
struct NPString {
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
};

struct NPObject;

enum NPVariantType {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
};

struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

struct NPClass;

// What the browser sees of a scripting object: its class and its reference count.
struct NPObject {
    NPClass* _class;
    uint32_t referenceCount;
};

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                            NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result);

// The operations of a scripting object's class. Version 1 ends with removeProperty; the later
// entries exist only in classes of version 2 (enumerate) and 3 (construct).
struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

constexpr uint32_t NP_CLASS_STRUCT_VERSION_1 = 1;

}  // extern "C"

// Small helpers for filling and reading variants (the browser frees what a result holds).
inline void setVoid(NPVariant& v) {
    v.type = NPVariantType_Void;
    v.value.objectValue = nullptr;
}
inline void setNull(NPVariant& v) {
    v.type = NPVariantType_Null;
    v.value.objectValue = nullptr;
}
inline void setInt32(NPVariant& v, int32_t i) {
    v.type = NPVariantType_Int32;
    v.value.intValue = i;
}
// `chars` must come from the browser's allocator when the variant is handed to the browser.
inline void setString(NPVariant& v, const NPUTF8* chars, uint32_t length) {
    v.type = NPVariantType_String;
    v.value.stringValue = NPString{chars, length};
}
