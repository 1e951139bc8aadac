// Dispatch maps: which member function of a control answers which dispatch id, with the types
// the call takes and returns read from the member function itself.
#pragma once

#include <type_traits>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

class COleControl;

struct DispatchEntry {
    DISPID id;
    VARTYPE result;                // VT_EMPTY for a method without a result
    std::vector<VARTYPE> params;   // in declaration order
    // Calls the method on `control` with `args` (declaration order, already checked against
    // `params`); stores its value in `result` (may be null).
    void (*invoke)(COleControl& control, const VARIANT* args, VARIANT* result);
};

using DispatchMap = std::vector<DispatchEntry>;

namespace dispatch_detail {

template <typename T>
struct Vt;
template <>
struct Vt<void> {
    static constexpr VARTYPE type = VT_EMPTY;
};
template <>
struct Vt<LONG> {
    static constexpr VARTYPE type = VT_I4;
    static LONG from(const VARIANT& v) { return v.lVal; }
    static void store(VARIANT& v, LONG value) { v.vt = VT_I4, v.lVal = value; }
};
template <>
struct Vt<BSTR> {
    static constexpr VARTYPE type = VT_BSTR;
    static BSTR from(const VARIANT& v) { return v.bstrVal; }
    static void store(VARIANT& v, BSTR value) { v.vt = VT_BSTR, v.bstrVal = value; }
};

template <auto Method>
struct Binding;

template <typename C, typename R, typename... A, R (C::*Method)(A...)>
struct Binding<Method> {
    static_assert(std::is_base_of_v<COleControl, C>, "dispatch methods belong to a control");

    static void invoke(COleControl& control, const VARIANT* args, VARIANT* result) {
        call(static_cast<C&>(control), args, result, std::index_sequence_for<A...>());
    }

    template <size_t... I>
    static void call(C& self, const VARIANT* args, VARIANT* result, std::index_sequence<I...>) {
        (void)args;
        if constexpr (std::is_void_v<R>) {
            (self.*Method)(Vt<A>::from(args[I])...);
        } else {
            R value = (self.*Method)(Vt<A>::from(args[I])...);
            if (result) {
                Vt<R>::store(*result, value);
            } else if constexpr (std::is_same_v<R, BSTR>) {
                SysFreeString(value);  // nobody takes the result
            }
        }
    }

    static DispatchEntry entry(DISPID id) { return {id, Vt<R>::type, {Vt<A>::type...}, &invoke}; }
};

}  // namespace dispatch_detail

// One entry of a dispatch map: DISP_FUNCTION(&CMyCtrl::GetUrl, 4). A BSTR argument is lent to
// the method for the call; a BSTR result passes to the caller.
template <auto Method>
DispatchEntry DISP_FUNCTION(DISPID id) {
    return dispatch_detail::Binding<Method>::entry(id);
}
