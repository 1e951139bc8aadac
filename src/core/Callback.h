// Callback: a typed two-word delegate {object, member function}, no allocation, no ownership.
#pragma once

namespace kestiv {

template <typename Sig>
class Callback;

// Holds the owner as a plain pointer and adds no reference: the owner must outlive every call,
// or clear the callback first. An empty Callback has both words zero.
template <typename R, typename... Args>
class Callback<R(Args...)> {
public:
    using Thunk = R (*)(void*, Args...);

    constexpr Callback() = default;
    constexpr Callback(void* object, Thunk thunk) : object_(object), thunk_(thunk) {}

    // Calls the member function on the object. Calling an empty Callback is a programming error.
    R operator()(Args... args) const { return thunk_(object_, static_cast<Args&&>(args)...); }

    explicit operator bool() const { return thunk_ != nullptr; }
    void* object() const { return object_; }
    void clear() { object_ = nullptr, thunk_ = nullptr; }

    friend bool operator==(const Callback& a, const Callback& b) {
        return a.object_ == b.object_ && a.thunk_ == b.thunk_;
    }

private:
    void* object_ = nullptr;
    Thunk thunk_ = nullptr;
};

namespace detail {

template <auto Method, typename M>
struct CallbackMaker;

template <auto Method, typename C, typename R, typename... Args>
struct CallbackMaker<Method, R (C::*)(Args...)> {
    using Type = Callback<R(Args...)>;
    static R call(void* object, Args... args) {
        return (static_cast<C*>(object)->*Method)(static_cast<Args&&>(args)...);
    }
    static Type make(C* object) { return Type(object, &call); }
};

}  // namespace detail

// makeCallback<&Owner::onDone>(owner): the object pointer is stored already converted to the
// class that declares the member function, so owners with several bases work unchanged.
template <auto Method, typename T>
auto makeCallback(T* object) {
    using Maker = detail::CallbackMaker<Method, decltype(Method)>;
    return Maker::make(object);
}

}  // namespace kestiv
